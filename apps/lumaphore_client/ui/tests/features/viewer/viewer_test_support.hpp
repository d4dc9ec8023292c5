/*
 * Every test starts from fresh process-wide state and puts it back afterwards, so nothing leaks
 * into the next test of the same process. SetUp places a new fake in the engine library, and a
 * derived fixture calls it first and then sets its handlers on that fake. Tests move time
 * themselves through the scheduler.
 */
#pragma once

// What the viewer's tests share: the offscreen application, fake time, the
// fake engine API as the bindings' API, a private settings folder, the
// console lines, and fresh process-wide notifiers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/engine/engine_lib.hpp"
#include "lumaphore/app/engine/fake_engine_api.hpp"
#include "lumaphore/toolkit/fake_scheduler.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"

namespace lumaphore::app::testing {

class ViewerTest : public ::testing::Test, public toolkit::testing::WithQtApplication {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time apart, and the test name
    // separates tests within one.
    root_ = fs::temp_directory_path() / ("lumaphore-viewer-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    resetGlobalNotifiersForTests();
    engine::EngineLib::instance().reset_for_tests();
    fake = std::make_shared<engine::FakeEngineApi>();
    ASSERT_TRUE(engine::EngineLib::instance().init_with_api(fake).ok());
    previous_sink_ = set_console_sink([this](const std::string& line) { console.push_back(line); });
  }
  void TearDown() override {
    // The sink set in SetUp captures this fixture, so it must be replaced before the fixture is
    // destroyed.
    set_console_sink(previous_sink_);
    resetGlobalNotifiersForTests();
    engine::EngineLib::instance().reset_for_tests();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path settingsDir() const { return root_ / "Lumaphore"; }

  std::shared_ptr<engine::FakeEngineApi> fake;
  toolkit::FakeScheduler scheduler;
  std::vector<std::string> console;

 private:
  std::filesystem::path root_;
  std::function<void(const std::string&)> previous_sink_;
};

}  // namespace lumaphore::app::testing
