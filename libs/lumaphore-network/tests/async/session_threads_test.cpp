/*
 * Drives one data-channel control session from three caller threads and a host thread at once,
 * against fake channels served by a two-thread event loop. Each caller blocks on a future for
 * every send, so its own events are strictly sequential while the callers race each other. After
 * an ordered shutdown, the frames recorded by the fake "ctrl" channel are decoded and checked per
 * caller, and the cursor subscription is drained.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "lumaphore/network/session.hpp"
#include "lumaphore/webrtc/fake.hpp"

namespace {

namespace net = lumaphore::network;
namespace asio = boost::asio;
namespace proto = lumaphore::protocol;
using namespace std::chrono_literals;

// Both parameters are taken by value, so the coroutine frame owns them while the send is
// suspended.
asio::awaitable<bool> send_ok(net::ControlSession session, proto::InputEvent event) {
  auto r = co_await session.send(std::move(event));
  co_return r.ok();
}

// Several callers on several threads share one data-channel session whose
// worker and channel handlers run on a two-thread event loop: each caller's
// key events reach "ctrl" in the order it gave them, and host events fan out
// to a subscriber meanwhile.
TEST(SessionThreads, CallersOnSeveralThreadsKeepTheirOrder) {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is queued; otherwise the loop threads could
  // exit before the first send.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> loop;
  for (int i = 0; i < 2; ++i) loop.emplace_back([&] { io.run(); });

  auto ctrl = std::make_shared<lumaphore::webrtc::FakeDataChannel>(io.get_executor(), "ctrl");
  auto ptr = std::make_shared<lumaphore::webrtc::FakeDataChannel>(io.get_executor(), "ptr", false);
  ctrl->open();
  ptr->open();
  net::ChannelTimings timings;
  timings.settle_tick = 1ms;
  timings.settle_age = 2ms;
  timings.ping_interval = 5ms;
  auto session = net::ControlSession::over_data_channel(io.get_executor(), ctrl, 1s, timings);
  session.use_pointer_channel(ptr);
  auto cursor = session.host_cursor();

  constexpr int kCallers = 3;
  constexpr int kEvents = 200;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEvents; ++i) {
        proto::ScanCodeEvent k;
        // Packs caller and index into one number: caller 2, event 37 gives 2037, split again below
        // by / and % 1000. kEvents must stay at or below 1000.
        k.scan = static_cast<std::uint16_t>(c * 1000 + i);
        proto::InputEvent event{k};
        auto fut = asio::co_spawn(io, send_ok(session, event), asio::use_future);
        EXPECT_TRUE(fut.get());
        if (i % 20 == 0) {
          proto::MouseEvent m;
          m.x = static_cast<std::uint16_t>(i);
          proto::InputEvent move{m};
          (void)asio::co_spawn(io, send_ok(session, move), asio::use_future).get();
        }
      }
    });
  }
  std::thread host([&] {
    for (int i = 0; i < 50; ++i) {
      proto::Bytes payload;
      proto::Writer w(payload);
      proto::encode(w, proto::HostEvent{proto::HostEvent::CursorPosition{1, 2, true}});
      // Four-byte length prefix, big-endian; only the low byte is filled, so the payload must stay
      // under 256 bytes.
      proto::Bytes frame = {0, 0, 0, static_cast<std::uint8_t>(payload.size())};
      frame.insert(frame.end(), payload.begin(), payload.end());
      (i % 2 ? ctrl : ptr)->receive(frame);
    }
  });
  for (auto& t : callers) t.join();
  host.join();
  std::this_thread::sleep_for(20ms);
  (void)asio::co_spawn(io, session.disconnect(), asio::use_future).get();
  // Stopping comes after the awaited disconnect, which needs running loop threads to complete.
  work.reset();
  io.stop();
  for (auto& t : loop) t.join();

  // Starting at -1 makes index 0 the first one expected, so a gap, repeat or swap fails the check.
  std::vector<int> last(kCallers, -1);
  int keys = 0;
  for (const auto& s : ctrl->sent()) {
    auto e = net::wire::decode_input_event_frame(s.bytes);
    ASSERT_TRUE(e.ok());
    if (const auto* k = e->get_if<proto::ScanCodeEvent>()) {
      const int c = k->scan / 1000;
      const int i = k->scan % 1000;
      EXPECT_EQ(i, last[c] + 1);
      last[c] = i;
      ++keys;
    }
  }
  EXPECT_EQ(keys, kCallers * kEvents);
  int positions = 0;
  while (auto item = cursor.try_recv()) {
    if (std::holds_alternative<proto::HostEvent>(*item)) ++positions;
    if (std::holds_alternative<net::async::Closed>(*item)) break;
  }
  EXPECT_GT(positions, 0);
}

}  // namespace
