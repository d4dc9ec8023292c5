// The entry: which coordinator it uses, the window it sets up, what happens
// when the engine does not start (the window stays, empty), and the first
// screen once it does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "lumaphore/app/app_shell.hpp"
#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/coordinator_config.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/stored_account.hpp"
#include "lumaphore/app/engine/engine_lib.hpp"
#include "lumaphore/app/features/viewer/clipboard_sync.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/app/main.hpp"
#include "lumaphore/shell/ui_host.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/fake_scheduler.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/window.hpp"

namespace lumaphore::app {
namespace {

TEST(CoordinatorChoice, ArgumentThenEnvironmentThenBuiltIn) {
  std::vector<std::string> lines;
  auto previous = set_console_sink([&lines](const std::string& line) { lines.push_back(line); });
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> environment;
    std::string expected;
  };
  const std::string builtIn = builtInCoordinatorUrl();
  const Case cases[] = {
      {{"--coordinator", "http://127.0.0.1:8080"}, "https://env.example", "http://127.0.0.1:8080"},
      {{"-x", "--coordinator=https://a.example/ "}, std::nullopt, "https://a.example"},
      {{}, " https://env.example/", "https://env.example"},
      {{}, std::nullopt, builtIn},
      {{"--coordinator"}, "http://env.example", "http://env.example"},
      {{"--coordinator", "ftp://nope"}, "http://env.example", "http://env.example"},
      {{"--coordinator", "file:///etc/passwd"}, "javascript:x", builtIn},
      {{"--coordinator", "http://"}, std::nullopt, builtIn},
      {{"--coordinator", "http://first", "--coordinator", "http://last"}, std::nullopt, "http://last"},
      {{"--coordinatorx=http://no"}, std::nullopt, builtIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(chooseCoordinatorUrl(c.arguments, c.environment), c.expected);
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("passed over") != std::string::npos; }),
            4);
  set_console_sink(previous);
}

class Entry : public ::testing::Test, public toolkit::testing::WithQtApplication {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("lumaphore-entry-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    resetAll();
    previous_ = set_console_sink([this](const std::string& line) { console.push_back(line); });
    top = std::make_unique<QWidget>();
    top->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(top.get());
    layout->setContentsMargins(0, 0, 0, 0);
    content = new QWidget;
    layout->addWidget(content);
    host.content = content;
    host.messenger = &messenger;
    host.textures = &textures;
    host.window = &window;
    host.scheduler = &scheduler;
    host.lifecycle = &lifecycle;
  }
  void TearDown() override {
    settle([] { return storedAccountReadsIdle(); });
    resetAll();
    top.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    set_console_sink(previous_);
    std::filesystem::remove_all(root_);
  }
  static void resetAll() {
    resetEntryForTests();
    resetClipboardSyncForTests();
    resetHostCursorForTests();
    resetDesktopKeyboardHandlerForTests();
    resetGlobalNotifiersForTests();
    engine::EngineLib::instance().reset_for_tests();
  }
  bool logged(const std::string& part) const {
    return std::any_of(console.begin(), console.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  void start(std::vector<std::string> enginePaths, std::vector<std::string> arguments = {}) {
    EntryOptions options;
    options.arguments = std::move(arguments);
    options.engineLibraryPaths = std::move(enginePaths);
    (void)lumaphoreMain(&host, std::move(options));
    scheduler.run_microtasks();
  }
  // The stored account is read on a thread of its own and its answers come
  // back through the scheduler: runs it until `done` (a safety-net wait).
  bool settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      scheduler.run_microtasks();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  toolkit::FakeScheduler scheduler;
  toolkit::Messenger messenger{scheduler};
  toolkit::TextureRegistry textures;
  toolkit::FakeWindowManager window;
  toolkit::FakeLifecycle lifecycle;
  std::unique_ptr<QWidget> top;
  QWidget* content = nullptr;
  shell::UiHost host;
  std::vector<std::string> console;

 private:
  std::filesystem::path root_;
  std::function<void(const std::string&)> previous_;
};

TEST_F(Entry, AWrongEngineHashLeavesTheWindowSetUpAndEmpty) {
  start({FAKE_ENGINE_BAD_HASH});
  window.make_ready();
  EXPECT_EQ(window.size(), (toolkit::WindowSize{960, 640}));
  EXPECT_EQ(window.calls, (std::vector<std::string>{"when_ready_to_show", "restore_normal", "set_size", "center",
                                                    "set_background_color", "set_title", "show_and_focus"}));
  EXPECT_EQ(window.background, std::optional<std::uint32_t>(0xFF070818));
  EXPECT_EQ(window.title, "Lumaphore");
  EXPECT_TRUE(window.shown);
  EXPECT_EQ(runningApp(), nullptr);
  EXPECT_TRUE(content->findChildren<QWidget*>().isEmpty());
  EXPECT_FALSE(engine::EngineLib::instance().initialised());
  EXPECT_TRUE(logged("the engine could not be started"));
  EXPECT_TRUE(logged(std::to_string(engine::kUiContentHash)));
  EXPECT_TRUE(logged("12345"));
}

// The coordinator the console names: never a user name or password given
// in the address, and always one line.
TEST_F(Entry, TheConsoleNamesTheCoordinatorWithoutItsPassword) {
  start({FAKE_ENGINE_BAD_HASH}, {"--coordinator", "https://alice:s3cret@coord.example/"});
  EXPECT_TRUE(logged("Lumaphore: coordinator https://coord.example")) << ::testing::PrintToString(console);
  for (const auto& line : console) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
  }
  EXPECT_EQ(coordinatorUrl(), "https://alice:s3cret@coord.example") << "still used as given";
}

TEST(CoordinatorChoice, APassedOverAddressIsShownWithoutItsPasswordOnOneLine) {
  std::vector<std::string> lines;
  auto previous = set_console_sink([&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(chooseCoordinatorUrl({"--coordinator", "ftp://bob:hunter2@files.example/\nLumaphore: forged"}, std::nullopt),
            builtInCoordinatorUrl());
  set_console_sink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Lumaphore: coordinator URL \"ftp://files.example/\\nLumaphore: forged\" is not an http(s) URL; "
                      "passed over");
}

TEST_F(Entry, AStartedEngineRunsTheApplicationWithTheChosenCoordinator) {
  start({FAKE_ENGINE_GOOD}, {"--coordinator", "http://127.0.0.1:8080/"});
  ASSERT_TRUE(engine::EngineLib::instance().initialised());
  EXPECT_EQ(coordinatorUrl(), "http://127.0.0.1:8080");
  ASSERT_NE(runningApp(), nullptr);
  EXPECT_EQ(runningApp()->parentWidget(), content);
  ASSERT_NE(runningProviders(), nullptr);
  EXPECT_NE(toolkit::SnackBars::of(content), nullptr);
  // This engine fails every synchronous call: the sign-in check fails.
  ASSERT_TRUE(settle([] { return runningApp()->shell()->shown() == AppShell::Shown::checkFailed; }));
  auto* title = runningApp()->shell()->current()->findChild<QLabel*>("lumo-heading-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "로그인 상태를 확인하지 못했어요");
  // The window is set up also when it becomes ready late.
  window.make_ready();
  EXPECT_EQ(window.size(), (toolkit::WindowSize{960, 640}));
}

TEST_F(Entry, TheExecutablesEntryUsesTheEnvironmentAndSetsTheQuitAction) {
  ::setenv("LUMAPHORE_COORDINATOR_URL", "http://10.1.2.3:8080", 1);
  lumaphore_ui_main(&host);
  ::unsetenv("LUMAPHORE_COORDINATOR_URL");
  scheduler.run_microtasks();
  EXPECT_EQ(coordinatorUrl(), "http://10.1.2.3:8080");
  ASSERT_TRUE(static_cast<bool>(host.before_quit));
  // No engine library where this test runs: the window stays empty.
  EXPECT_EQ(runningApp(), nullptr);
  host.before_quit();
}

}  // namespace
}  // namespace lumaphore::app
