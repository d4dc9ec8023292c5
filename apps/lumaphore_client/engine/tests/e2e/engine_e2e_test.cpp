// The whole engine end to end through its C boundary: the real
// liblumaphore_engine.so opened with dlopen, this test standing in for the
// user interface (the recording runtime and the dispatchers) and for the
// shell (the texture publisher), against the test host over local-network
// signaling with a session key. Runs in a fresh network namespace with only
// loopback and a veth pair inside it up: nothing leaves the machine.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine_calls.hpp"
#include "engine_driver.hpp"
#include "lumaphore/engine/boundary.h"
#include "lumaphore/engine/texture.h"
#include "lumaphore/network/lan_auth.hpp"
#include "recording_runtime.hpp"

namespace lumaphore::engine::testing {
namespace {

using namespace e2e_driver;

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = open_engine();
    ASSERT_NE(handle_, nullptr);
    engine_ = EngineExports::from_library(handle_);
    rt_.reset();
    ASSERT_EQ(engine_.attach_ui_runtime(rt_.table()), 0);
    engine_.set_post_object(&RecordingRuntime::post_object);
    ASSERT_TRUE(e2e_driver::install_shell(handle_));
  }
  void TearDown() override {
    ASSERT_EQ(action_of(LUMAPHORE_FN_stop_video_session), LUMAPHORE_ACTION_SUCCESS);
    rt_.collect_all();
  }

  Bytes answer_of(std::int32_t id, const Args& args = {}) {
    const auto port = rt_.open_port();
    call_async(engine_, id, port, args.bytes());
    auto got = rt_.wait_next(port);
    EXPECT_TRUE(got.has_value()) << "no answer to " << id;
    return got.value_or(Bytes{});
  }
  std::uint8_t action_of(std::int32_t id, const Args& args = {}) {
    const auto bytes = answer_of(id, args);
    return bytes.empty() ? 0xff : bytes[0];
  }
  EnvelopeReader sync(std::int32_t id) {
    EnvelopeReader r(call_sync(engine_, id));
    EXPECT_EQ(r.action(), LUMAPHORE_ACTION_SUCCESS);
    return r;
  }
  std::int32_t state() { return sync(LUMAPHORE_FN_video_session_state).i32(); }
  std::uint64_t published() { return sync(LUMAPHORE_FN_video_frames_published).u64(); }

  void* handle_ = nullptr;
  EngineExports engine_;
  RecordingRuntime& rt_ = RecordingRuntime::instance();
};

TEST_F(EngineE2E, LanSessionWithASessionKeyStreamsTakesKeysAndStopsAtOnce) {
  const auto key = network::SessionKey::generate();
  Host host(key);
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_channel_input_session), LUMAPHORE_ACTION_SUCCESS);

  const auto published_before = published();
  const auto started = Clock::now();
  const auto start_args = lan_start_args(host, key);
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, start_args), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_EQ(state(), 1) << "running";

  // Pictures decoded and published at the host's size.
  ASSERT_TRUE(eventually([&] { return published() >= published_before + 10; }, 20s))
      << "state " << state() << ", received " << sync(LUMAPHORE_FN_video_frames_received).u64();
  std::cout << "start to 10th published picture: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
  EXPECT_EQ(shell().last_width.load(), kWidth);
  EXPECT_EQ(shell().last_height.load(), kHeight);
  {
    auto size = sync(LUMAPHORE_FN_video_frame_size);
    ASSERT_EQ(size.u8(), 1);
    EXPECT_EQ(size.u32(), kWidth);
    EXPECT_EQ(size.u32(), kHeight);
  }
  // The route is the local network.
  ASSERT_TRUE(eventually(
      [&] {
        auto link = sync(LUMAPHORE_FN_video_link);
        return link.u8() == 1 && link.i32() == 0;
      },
      5s));
  // Display timing is measured.
  EXPECT_TRUE(eventually([&] { return sync(LUMAPHORE_FN_video_display_timing).u8() == 1; }, 5s));
  EXPECT_EQ(sync(LUMAPHORE_FN_is_video_stream_active).u8(), 1);

  // A key down and up reach the host in order ('a': usage 0x04, scan 0x1E).
  ASSERT_EQ(action_of(LUMAPHORE_FN_send_key_event, Args().u32(0x04).boolean(true).u32(0)), LUMAPHORE_ACTION_SUCCESS);
  ASSERT_EQ(action_of(LUMAPHORE_FN_send_key_event, Args().u32(0x04).boolean(false).u32(0)), LUMAPHORE_ACTION_SUCCESS);
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<protocol::KeyDirection> seen;
        for (const auto& e : host.test_host().input_events()) {
          if (const auto* k = std::get_if<protocol::ScanCodeEvent>(&e.value); k != nullptr && k->scan == 0x1E) {
            seen.push_back(k->direction);
          }
        }
        return seen == std::vector<protocol::KeyDirection>{protocol::KeyDirection::Down, protocol::KeyDirection::Up};
      },
      5s));

  // Stop: idle at once, the session's threads gone within 3 s.
  ASSERT_EQ(action_of(LUMAPHORE_FN_stop_video_session), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_EQ(state(), 0) << "idle";
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-vsess") == 0; }, 3s));
  // Only the decode thread keeps the workers' name.
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-video") <= 1; }, 3s));
  EXPECT_EQ(sync(LUMAPHORE_FN_video_frame_size).u8(), 0);
  EXPECT_EQ(state(), 0) << "the stopped thread wrote nothing";
  ASSERT_EQ(action_of(LUMAPHORE_FN_stop_input_session), LUMAPHORE_ACTION_SUCCESS);
}

TEST_F(EngineE2E, AWrongSessionKeyEndsUnauthorized) {
  Host host(network::SessionKey::generate());
  const auto other = network::SessionKey::generate();
  const auto args = Args().opt_text(host.address()).u8(0).opt_text(std::nullopt).opt_text(std::nullopt).opt_text(
      other.to_hex());
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, args), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_TRUE(eventually([&] { return state() == 4; }, 10s)) << "unauthorized, state " << state();
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-vsess") == 0; }, 3s));
}

TEST_F(EngineE2E, AStartWithoutAKeyIsRefusedWithItsText) {
  const auto args = Args().opt_text(std::nullopt).u8(0).opt_text(std::nullopt).opt_text(std::nullopt).opt_text(
      std::nullopt);
  EnvelopeReader r(answer_of(LUMAPHORE_FN_start_video_session, args));
  ASSERT_EQ(r.action(), LUMAPHORE_ACTION_ERROR);
  EXPECT_EQ(r.text(), "LAN session needs the host-approved session key");
  EXPECT_EQ(state(), 0);
}

}  // namespace
}  // namespace lumaphore::engine::testing
