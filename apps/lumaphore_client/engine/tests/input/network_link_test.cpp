// The network library's control session over a scripted "ctrl" data
// channel, adopted through the video session's control sink.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/api.hpp"
#include "core/video_state.hpp"
#include "input/adoption.hpp"
#include "input_fixture.hpp"
#include "lumaphore/network/session.hpp"
#include "lumaphore/network/wire.hpp"
#include "lumaphore/webrtc/fake.hpp"

namespace lumaphore::engine::input::testing {
namespace {

using std::chrono::milliseconds;

// Drives a real control session of the network library over a fake data channel, with the video
// io_context running on a thread of the fixture. The session enters the slot through the control
// sink of one video generation. Sends made through the api are then seen as frames decoded from
// the channel, and host events are injected as encoded frames. The test polls for the expected
// number of frames before it reads them, and it ends the same generation to see later sends
// refused.
class NetworkLinkTest : public InputTest {
 protected:
  // The work guard must exist before the thread starts, since run() returns at once on a context
  // that has no work.
  NetworkLinkTest() : guard_(video_.get_executor()), thread_([this] { video_.run(); }) {}
  // Runs after TearDown, so the slot is emptied while the video thread is still running. The join
  // has to come before the members are destroyed: destroying a joinable std::thread terminates the
  // process.
  ~NetworkLinkTest() override {
    guard_.reset();
    video_.stop();
    thread_.join();
  }

  // The events written on `channel`, pings left out.
  static std::vector<InputEvent> written(const webrtc::FakeDataChannel& channel) {
    std::vector<InputEvent> out;
    for (const auto& sent : channel.sent()) {
      auto event = network::wire::decode_input_event_frame(sent.bytes);
      EXPECT_TRUE(event.ok());
      // Pings are dropped so that they cannot shift the counts and indexes the test relies on.
      if (event.ok() && !event->is<InputEvent::Ping>()) out.push_back(std::move(event).value());
    }
    return out;
  }
  // Waits for at least n events, for about ten seconds at most (5000 turns of 2 ms), and decodes
  // the whole channel again on each turn.
  static bool wait_written(const webrtc::FakeDataChannel& channel, std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (written(channel).size() >= n) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }

  // Members are built in this order, so the context comes first and the thread that runs it comes
  // last.
  boost::asio::io_context video_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST_F(NetworkLinkTest, AnAdoptedDataChannelSessionCarriesSendsAndAnswers) {
  auto ctrl = std::make_shared<webrtc::FakeDataChannel>(video_.get_executor(), "ctrl");
  ctrl->open();
  const auto generation = video_state().advance(boundary::VideoSessionState::running);
  auto sink = control_sink_for(generation, video_.get_executor());
  sink(network::ControlSession::over_data_channel(video_.get_executor(), ctrl, std::chrono::seconds(2)));
  ASSERT_NE(session_slot().copy(), nullptr);
  EXPECT_TRUE(api::is_input_session_connected());
  // Waiting for the opt-in here fixes it as event 0, which puts the key press and release at 1 and
  // 2.
  ASSERT_TRUE(wait_written(*ctrl, 1)) << "the cursor forwarder's opt-in";

  ASSERT_TRUE(api::send_key_event(0x00070004, true, 0).ok());
  ASSERT_TRUE(api::send_key_event(0x00070004, false, 0).ok());
  ASSERT_TRUE(wait_written(*ctrl, 3));
  auto events = without_timestamps(written(*ctrl));
  EXPECT_TRUE(events[0].is<InputEvent::PointerOptIn>());
  EXPECT_EQ(events[1], scan_event(0x1E, protocol::KeyDirection::Down));
  EXPECT_EQ(events[2], scan_event(0x1E, protocol::KeyDirection::Up));

  // The host's answer to an input-method command reaches the stream.
  const auto port = rt_.open_port();
  // Registration queues the current state; the wait below takes it off, so the later check sees
  // just the host's answer.
  api::ime_state_stream(api::stream<std::string>(port));
  (void)rt_.wait_next(port);
  // The command waits for its answer, so the host has to act on another thread. Its cue is the
  // fourth event: the opt-in, press and release come before the command.
  std::thread host([&] {
    ASSERT_TRUE(wait_written(*ctrl, 4));
    auto frame = network::wire::encode_host_event_frame(HostEvent{ImeStateEvent{protocol::ImeLayout::Japanese, 1}});
    ASSERT_TRUE(frame.ok());
    ctrl->receive(std::move(frame).value());
  });
  EXPECT_TRUE(api::send_ime_command("set:japanese").ok());
  host.join();
  EXPECT_EQ(texts_on(port), (std::vector<std::string>{"japanese"}));

  // Host clipboard texts reach the clipboard stream.
  const auto clipboard = rt_.open_port();
  api::host_clipboard_stream(api::stream<std::string>(clipboard));
  auto text = network::wire::encode_host_event_frame(HostEvent{HostEvent::Clipboard{"붙여넣기"}});
  ASSERT_TRUE(text.ok());
  ctrl->receive(std::move(text).value());
  auto item = rt_.wait_next(clipboard);
  ASSERT_TRUE(item);
  EnvelopeReader r(*item);
  EXPECT_EQ(r.action(), 0);
  EXPECT_EQ(r.text(), "붙여넣기");

  // Once its video session ended, the session in the slot is safe to call.
  video_session_ended(generation);
  // This compares the raw frame count, pings included, to show that the refused key put nothing on
  // the channel.
  const auto before = ctrl->sent().size();
  EXPECT_EQ(api::send_key_event(0x00070004, true, 0).error(), "connection closed before response");
  EXPECT_EQ(ctrl->sent().size(), before);
  EXPECT_TRUE(api::stop_input_session().ok());
}

}  // namespace
}  // namespace lumaphore::engine::input::testing
