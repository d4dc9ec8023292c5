// The real engine library, linked by this executable as the application
// links it: the bindings' open finds the loaded copy, the content hashes
// match and init_app runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "lumaphore/app/engine/api/video.hpp"
#include "lumaphore/app/engine/engine_lib.hpp"

namespace lumaphore::app::engine {
namespace {

template <class T>
bool wait_for(const toolkit::Future<T>& f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f.is_ready() && std::chrono::steady_clock::now() < deadline) {
    PortRegistry::instance().wait_for_message(std::chrono::milliseconds(50));
    PortRegistry::instance().drain();
  }
  return f.is_ready();
}

TEST(RealEngine, StartsThroughTheLoadedLibrary) {
  const auto state = std::filesystem::temp_directory_path() / ("lumaphore-ui-engine-" + std::to_string(::getpid()));
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  auto& lib = EngineLib::instance();
  auto started = lib.init(nullptr);
  ASSERT_TRUE(wait_for(started));
  ASSERT_TRUE(started.value().ok()) << to_string(started.value().error());
  EXPECT_TRUE(lib.initialised());

  auto again = lib.init(nullptr);
  ASSERT_TRUE(again.is_ready());
  EXPECT_FALSE(again.value().ok());

  // Every sync call answers a value or the engine's own panic text, never
  // something the bindings cannot read.
  auto frames = api::videoFramesReceived();
  if (!frames.ok()) {
    EXPECT_EQ(frames.error().kind, EngineError::Kind::panic);
  }
  auto stopped = api::stopVideoSession();
  ASSERT_TRUE(wait_for(stopped));
  if (!stopped.value().ok()) {
    EXPECT_NE(stopped.value().error().kind, EngineError::Kind::decode);
  }
  lib.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
}

}  // namespace
}  // namespace lumaphore::app::engine
