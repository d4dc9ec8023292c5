/*
 * Drives a control session over fake data channels and over a real loopback WebSocket, and checks
 * which frames leave, which answers return and what gets logged. The channel tests step a manual
 * clock with pass(), which lets the event loop run after each millisecond, so time-outs can be
 * checked to the millisecond. The WebSocket tests wait on real sockets, so they poll with
 * eventually() and move the manual clock only once the session is waiting on it. The session
 * logger and the link statistics belong to the whole process; LogCapture takes its sink off again,
 * and the ping test resets the statistics first.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "loopback.hpp"
#include "lumaphore/network/client.hpp"
#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/network/log.hpp"
#include "lumaphore/network/session.hpp"
#include "lumaphore/network/timer_clock.hpp"
#include "lumaphore/network/websocket.hpp"
#include "lumaphore/protocol/latency.hpp"
#include "lumaphore/webrtc/fake.hpp"

namespace {

namespace net = lumaphore::network;
namespace asio = boost::asio;
namespace proto = lumaphore::protocol;
using namespace std::chrono_literals;
using lumaphore::Result;
using net::ClientError;
using net::ControlSession;
using proto::HostEvent;
using proto::InputEvent;
using proto::MouseKind;
using FakeChannel = lumaphore::webrtc::FakeDataChannel;

// Waits in real time, unlike pass(); eventually() uses it to give sockets time to act.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets what is ready on the event loop run (the worker, the fake channels'
// handlers) without any time passing.
asio::awaitable<void> let_run() {
  // Each post puts this coroutine behind the handlers already queued. One round isn't enough,
  // because a handler may queue another; 50 rounds cover chains of that length.
  for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Polls `done` until it holds; the bound is a safety net only.
template <class F>
asio::awaitable<bool> eventually(F done) {
  // Gives up after 2000 waits of 5 ms, about ten seconds. The condition is evaluated once more at
  // the end, so the caller gets false on a time-out and not a hang.
  for (int i = 0; i < 2000 && !done(); ++i) co_await sleep_for(5ms);
  co_return done();
}

// Moves the session's clock on by `d`, a millisecond at a time, letting the
// worker act after each step as if the time had passed.
asio::awaitable<void> pass(net::ManualTimerClock& clock, std::chrono::milliseconds d) {
  // Runs the loop before time moves, so that work just queued can start its timers at the present
  // time and not a step late.
  co_await let_run();
  // One large jump would fire a repeating timer late and start its next wait from the wrong
  // moment; single steps keep each wait at its proper length.
  for (auto t = 0ms; t < d; t += 1ms) {
    clock.advance(1ms);
    co_await let_run();
  }
}

// The tests give each event its own x, so that comparing lists also proves the order and shows
// which move arrived.
InputEvent mouse(MouseKind kind, std::uint16_t x = 1) {
  proto::MouseEvent m;
  m.kind = kind;
  m.x = x;
  return InputEvent{m};
}
InputEvent key(std::uint16_t scan) {
  proto::ScanCodeEvent k;
  k.scan = scan;
  return InputEvent{k};
}
InputEvent ime() { return InputEvent{proto::ImeCommand{}}; }

// Decodes what the session sent on this channel, oldest first. A frame that doesn't decode fails
// the test and is left out of the list.
std::vector<InputEvent> sent_events(const FakeChannel& channel) {
  std::vector<InputEvent> out;
  for (const auto& s : channel.sent()) {
    auto e = net::wire::decode_input_event_frame(s.bytes);
    EXPECT_TRUE(e.ok());
    if (e.ok()) out.push_back(*e);
  }
  return out;
}
std::size_t count_pings(const FakeChannel& channel) {
  std::size_t n = 0;
  for (const auto& e : sent_events(channel)) n += e.is<InputEvent::Ping>() ? 1 : 0;
  return n;
}
// The session pings on its own schedule, so tests that compare exact lists of input take the pings
// out first.
std::vector<InputEvent> without_pings(const FakeChannel& channel) {
  std::vector<InputEvent> out;
  for (auto& e : sent_events(channel))
    if (!e.is<InputEvent::Ping>()) out.push_back(e);
  return out;
}
// Frames by hand, so a test can also send what the encoder refuses.
void host_sends(FakeChannel& channel, const HostEvent& event) {
  proto::Bytes payload;
  proto::Writer w(payload);
  proto::encode(w, event);
  // The length goes first, as four bytes with the highest first: a payload of 300 bytes starts
  // with 0, 0, 1, 44.
  proto::Bytes frame = {static_cast<std::uint8_t>(payload.size() >> 24), static_cast<std::uint8_t>(payload.size() >> 16),
                        static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  channel.receive(std::move(frame));
}

// Adds a sink to the session's shared logger for as long as the object lives. The destructor
// removes the last sink, so captures must end in the reverse order of their creation. The sink
// keeps the newest 128 lines; older ones are lost to count().
struct LogCapture {
  LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128)) {
    logger = net::module_logger("lumaphore_network::session");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::debug);
    // Puts the level in front of the text, so a search such as "warning invalid" checks both.
    sink->set_pattern("%l %v");
  }
  ~LogCapture() { logger->sinks().pop_back(); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    // Counts lines that contain the text, not the number of times it occurs.
    for (const auto& l : sink->last_formatted()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> logger;
};

// A stored move is looked at once per 5 ms tick and must be 20 ms old, so it goes out between 20
// and 25 ms after it was sent. Tests that wait for it allow for that extra tick.
net::ChannelTimings fast() {
  net::ChannelTimings t;
  t.ping_interval = 1h;  // one ping at start, then none unless a test wants more
  t.settle_tick = 5ms;
  t.settle_age = 20ms;
  t.drain_poll = 1ms;
  return t;
}

// The session's timers run on `clock`: time passes only through pass().
struct ChannelFixture {
  // Declared first so that it is destroyed last: the channels below hold its executor.
  asio::io_context io;
  std::shared_ptr<FakeChannel> ctrl = std::make_shared<FakeChannel>(io.get_executor(), "ctrl");
  std::shared_ptr<FakeChannel> ptr = std::make_shared<FakeChannel>(io.get_executor(), "ptr", false);
  std::shared_ptr<net::ManualTimerClock> clock = std::make_shared<net::ManualTimerClock>();
  // Both channels are open before the session gets them, so sends can go out at once. The
  // fixture's clock replaces whatever clock the given timings carry.
  ControlSession make(net::ChannelTimings timings = fast(), std::chrono::milliseconds timeout = 100ms) {
    ctrl->open();
    ptr->open();
    timings.clock = clock;
    auto s = ControlSession::over_data_channel(io.get_executor(), ctrl, timeout, timings);
    s.use_pointer_channel(ptr);
    return s;
  }
};

TEST(ClientError, DisplayTexts) {
  const std::pair<ClientError, std::string> cases[] = {
      {ClientError::Connect{"x"}, "connect failed: x"},
      {ClientError::ConnectTimeout{}, "connect timed out"},
      {ClientError::ImeStateTimeout{}, "timed out waiting for ImeStateEvent"},
      {ClientError::Recv{"x"}, "recv failed: x"},
      {ClientError::Send{"x"}, "send failed: x"},
      {ClientError::Wire{net::wire::WireError(net::wire::WireError::Short{})}, "wire error: frame shorter than 4-byte length prefix"},
      {ClientError::Closed{}, "connection closed before response"},
      {ClientError::UnexpectedMessage{}, "unexpected websocket message type"},
      {ClientError::Channel{"x"}, "control channel: x"},
  };
  // The tests further down compare errors by these texts and by value, so a changed wording shows
  // up here first.
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// note() answers whether an event may take the pointer channel: true only for a move while no
// button is held. It also keeps the count of held buttons, so it must see each event in order.
TEST(PointerPath, HeldButtonsAndSettling) {
  net::PointerPath p;
  EXPECT_TRUE(p.note(mouse(MouseKind::Move)));
  // A release without a press must leave the count at zero; going below it would make later moves
  // look like drags.
  EXPECT_FALSE(p.note(mouse(MouseKind::Up)));
  EXPECT_EQ(p.held(), 0);
  // The count is 8 bits wide, so the 256th press brings it back to 0. The next press makes it 1,
  // and the move after that is refused.
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(p.note(mouse(MouseKind::Down)));
  EXPECT_EQ(p.held(), 0);  // wrapped
  EXPECT_FALSE(p.note(mouse(MouseKind::Down)));
  EXPECT_FALSE(p.note(mouse(MouseKind::Move)));
  EXPECT_FALSE(p.note(key(30)));

  const auto t0 = std::chrono::steady_clock::now();
  p.set_unsettled(mouse(MouseKind::Move, 9), t0);
  // The settle age here is 80 ms and the limit is inclusive: nothing at 79 ms, the move at 80 ms.
  // Taking the move empties the store, so asking again at 200 ms finds nothing.
  EXPECT_FALSE(p.take_settled(t0 + 79ms));
  EXPECT_EQ(p.take_settled(t0 + 80ms), mouse(MouseKind::Move, 9));
  EXPECT_FALSE(p.take_settled(t0 + 200ms));
  p.set_unsettled(mouse(MouseKind::Move, 9), t0);
  p.note(mouse(MouseKind::Scroll));  // a wheel step clears the stored move
  EXPECT_FALSE(p.take_settled(t0 + 1s));
}

TEST(CursorImages, FillsFromTheCache) {
  net::CursorImages cache;
  // Two shapes share id 7, one with image bytes and one without. The cache fills the second from
  // the first; id 8 was never stored, so it comes back still without an image.
  proto::CursorShape with{7, proto::Bytes{1, 2, 3}, 16, 16, 0, 0};
  proto::CursorShape without{7, std::nullopt, 16, 16, 0, 0};
  proto::CursorShape unknown{8, std::nullopt, 16, 16, 0, 0};
  EXPECT_EQ(cache.fill(with), with);
  EXPECT_EQ(cache.fill(without).image, (proto::Bytes{1, 2, 3}));
  EXPECT_EQ(cache.fill(unknown), unknown);
}

TEST(ChannelSession, PointerRoadAndSettling) {
  ChannelFixture f;
  auto s = f.make();
  net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
    (void)co_await s.send(mouse(MouseKind::Move, 1));   // ptr
    (void)co_await s.send(mouse(MouseKind::Down, 2));   // ctrl, clears the stored move
    (void)co_await s.send(mouse(MouseKind::Move, 3));   // ctrl while held
    (void)co_await s.send(mouse(MouseKind::Up, 4));     // ctrl
    (void)co_await s.send(mouse(MouseKind::Move, 5));   // ptr, then settles onto ctrl
    // The last move is 19 ms old here, one short of the settle age, so the control channel holds
    // only the press, the drag move and the release.
    co_await pass(*f.clock, 19ms);
    EXPECT_EQ(without_pings(*f.ctrl).size(), 3u);  // younger than the settle age: not yet
    // 29 ms in all, which is past the latest tick that can settle the move (25 ms).
    co_await pass(*f.clock, 10ms);
    EXPECT_EQ(without_pings(*f.ctrl).size(), 4u);
    // With this much waiting in the pointer channel's buffer, the move is held back there. The
    // send still succeeds with no value, because the stored copy goes out on the control channel
    // later.
    f.ptr->set_buffered_amount(513);
    auto r = co_await s.send(mouse(MouseKind::Move, 6));  // congested: nowhere now, ctrl later
    EXPECT_TRUE(r.ok() && !r->has_value());
    co_await pass(*f.clock, 30ms);
  });
  // Move 5 appears on both channels, first directly and then as the settled copy. Move 1 has no
  // copy, since the press cleared it, and move 6 never took the pointer channel.
  EXPECT_EQ(sent_events(*f.ptr), (std::vector<InputEvent>{mouse(MouseKind::Move, 1), mouse(MouseKind::Move, 5)}));
  EXPECT_EQ(without_pings(*f.ctrl),
            (std::vector<InputEvent>{mouse(MouseKind::Down, 2), mouse(MouseKind::Move, 3), mouse(MouseKind::Up, 4),
                                     mouse(MouseKind::Move, 5), mouse(MouseKind::Move, 6)}));
}

TEST(ChannelSession, PingsPauseForASilentHostAndRttReachesLinkStats) {
  ChannelFixture f;
  auto timings = fast();
  // At this interval 80 ms would have room for about eight pings, so a count of three shows that
  // the session stopped by itself.
  timings.ping_interval = 10ms;
  auto s = f.make(timings);
  // Clears any round trip an earlier test recorded, so the value read below comes from this
  // session.
  net::link_stats::reset();
  std::uint64_t first_ping = 0;
  std::uint64_t answered_at = 0;
  net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
    co_await pass(*f.clock, 80ms);
    EXPECT_EQ(count_pings(*f.ctrl), 3u);  // no answer: three pings and no more
    // A ping's value is the time it was sent, in microseconds; the host echoes it and the session
    // subtracts it from its own time.
    first_ping = sent_events(*f.ctrl).front().get_if<InputEvent::Ping>()->value;
    answered_at = proto::now_us();
    host_sends(*f.ctrl, HostEvent{HostEvent::Pong{first_ping}});
    co_await pass(*f.clock, 50ms);
    // At least three more than before: 50 ms at one ping per 10 ms has room for them.
    EXPECT_GT(count_pings(*f.ctrl), 5u);  // resumed, catching up
  });
  // Pings carry the time of the latency clock, which the session's clock does
  // not move: the round trip lies between the answer and now on that clock.
  auto stats = net::viewer_link_stats();
  ASSERT_TRUE(stats.rtt_ms.has_value());
  EXPECT_GE(*stats.rtt_ms, static_cast<double>(answered_at - first_ping) / 1000.0);
  EXPECT_LE(*stats.rtt_ms, static_cast<double>(proto::now_us() - first_ping) / 1000.0);
  EXPECT_GT(*stats.rtt_ms, 0.0);

  ChannelFixture g;
  auto s2 = g.make();
  net::test::run_bounded(g.io, [&]() -> asio::awaitable<void> {
    // A pong stamped ten seconds ahead. Subtracting unsigned times would wrap to a huge round
    // trip, so the result must be held at zero. The figure before this was above zero, so reading
    // 0.0 also shows that this pong was counted.
    host_sends(*g.ctrl, HostEvent{HostEvent::Pong{proto::now_us() + 10'000'000}});
    co_await let_run();
  });
  EXPECT_EQ(net::viewer_link_stats().rtt_ms, 0.0);
}

TEST(ChannelSession, InputMethodCommandsWaitForTheHostsState) {
  ChannelFixture f;
  auto s = f.make();
  const proto::ImeStateEvent korean{proto::ImeLayout::Korean, 5};
  net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
    // The host answers the command.
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      // 10 ms is well inside the fixture's 100 ms time-out, so the waiting send gets the state and
      // no error.
      co_await pass(*f.clock, 10ms);
      host_sends(*f.ctrl, HostEvent{korean});
    }, asio::detached);
    auto answered = co_await s.send(ime());
    EXPECT_TRUE(answered.ok() && *answered == korean);
    // No answer: the time-out, and not before it.
    std::optional<net::SendResult> late;
    // Started on its own, because awaiting it here would block the code that has to move the
    // clock. The result stays empty until the send ends.
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { late = co_await s.send(ime()); }, asio::detached);
    // 99 ms and then 1 ms meet the 100 ms time-out exactly, so ending a millisecond early or late
    // fails the test.
    co_await pass(*f.clock, 99ms);
    EXPECT_FALSE(late.has_value());
    co_await pass(*f.clock, 1ms);
    EXPECT_TRUE(late && !late->ok() && late->error() == ClientError(ClientError::ImeStateTimeout{}));
    // A state the host sent on its own answers the next command at once.
    host_sends(*f.ctrl, HostEvent{korean});
    // The state must reach the session before the command is sent, or the command would have to
    // wait for it.
    co_await let_run();
    // The clock stands still from here on, so this send can only finish if the state received
    // earlier answers it.
    auto early = co_await s.send(ime());
    EXPECT_TRUE(early.ok() && *early == korean);
  });
}

TEST(ChannelSession, HostCursorAndClipboardBroadcasts) {
  ChannelFixture f;
  auto s = f.make();
  LogCapture logs;
  net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
    // A receiver gets only what is broadcast after it was created, so these two come before the
    // first frame and `late` comes after it.
    auto early = s.host_cursor();
    auto clip = s.host_clipboard();
    host_sends(*f.ctrl, HostEvent{proto::CursorShape{7, proto::Bytes{9}, 1, 1, 0, 0}});
    co_await let_run();
    auto late = s.host_cursor();  // does not see the first shape
    // Carries id 7 without an image, as a host may do once it has sent the picture; receivers
    // should still get the full shape.
    host_sends(*f.ctrl, HostEvent{proto::CursorShape{7, std::nullopt, 1, 1, 0, 0}});
    host_sends(*f.ctrl, HostEvent{HostEvent::CursorPosition{1, 2, true}});
    host_sends(*f.ptr, HostEvent{HostEvent::CursorPosition{3, 4, true}});
    host_sends(*f.ptr, HostEvent{proto::CursorShape{8, std::nullopt, 1, 1, 0, 0}});  // ignored on ptr
    // One byte over the limit, so the shape is dropped with a warning and doesn't reach the
    // receivers.
    host_sends(*f.ctrl, HostEvent{proto::CursorShape{9, proto::Bytes(net::kMaxCursorImageBytes + 1), 1, 1, 0, 0}});
    host_sends(*f.ctrl, HostEvent{HostEvent::Clipboard{"copied"}});
    // The prefix promises nine bytes and only one follows. The frame is logged, and the session
    // goes on.
    f.ctrl->receive({0, 0, 0, 9, 1});  // not a frame
    co_await let_run();
    std::vector<HostEvent> seen;
    while (auto item = early.try_recv()) seen.push_back(std::get<HostEvent>(*item));
    // The four are shape 7, shape 7 filled in, the position from the control channel and the one
    // from the pointer channel. Shapes 8 and 9 were dropped, and the clipboard text has a receiver
    // of its own.
    EXPECT_EQ(seen.size(), 4u);
    // Stops before the indexing below runs out of range. An ASSERT can't do this here, as its
    // plain return isn't allowed in a coroutine.
    if (seen.size() != 4u) co_return;
    const HostEvent filled{proto::CursorShape{7, proto::Bytes{9}, 1, 1, 0, 0}};
    const HostEvent from_ptr{HostEvent::CursorPosition{3, 4, true}};
    EXPECT_EQ(seen[1], filled);  // filled from the cache
    EXPECT_EQ(seen[3], from_ptr);
    auto first_late = late.try_recv();
    // The first shape it sees is the one that came without an image, yet it is complete: filling
    // happens before the broadcast.
    EXPECT_TRUE(first_late && std::get<HostEvent>(*first_late) == seen[1]);
    auto text = clip.try_recv();
    EXPECT_TRUE(text && std::get<std::string>(*text) == "copied");
  });
  EXPECT_EQ(logs.count("debug ignoring a non-position frame on the pointer channel"), 1u);
  EXPECT_EQ(logs.count("warning invalid host control frame: "), 1u);
  EXPECT_EQ(logs.count("dropping a host cursor image"), 1u);
}

TEST(ChannelSession, SendFailuresAreLoggedOnceUntilRecovered) {
  ChannelFixture f;
  auto s = f.make();
  LogCapture logs;
  net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
    // Lets the ping sent at start go out while sends still work, so the failures counted below
    // come from the keys.
    co_await let_run();
    f.ctrl->fail_sends(std::string("channel gone"));
    for (int i = 0; i < 10; ++i) {
      auto r = co_await s.send(key(30));
      EXPECT_TRUE(r.ok());  // queued: the worker logs the failure
    }
    co_await let_run();
    // Sends work again. The key that follows gets through, which ends the run of failures and lets
    // the next failure be logged.
    f.ctrl->fail_sends(std::nullopt);
    (void)co_await s.send(key(31));
    co_await let_run();
    f.ctrl->fail_sends(std::string("channel gone"));
    (void)co_await s.send(key(32));
    co_await let_run();
  });
  // Eleven keys fail, but in two runs: ten before the recovery and one after it, hence two lines.
  EXPECT_EQ(logs.count("warning control channel send failed: control channel: channel gone (further failures not "
                       "logged until it recovers)"),
            2u);
}

TEST(ChannelSession, DisconnectDrainsThenCloses) {
  for (bool drains : {true, false}) {
    ChannelFixture f;
    auto s = f.make(fast(), 60ms);
    // The fake's buffered amount stays where it is set, so this buffer never empties and only the
    // time-out can end the wait.
    if (!drains) f.ctrl->set_buffered_amount(100);
    net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
      bool done = false;
      // Runs beside the test, so the clock can be moved while the disconnect is still waiting.
      asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
        co_await s.disconnect();
        done = true;
      }, asio::detached);
      co_await let_run();
      // An empty buffer closes at once; a full one waits out the time-out.
      EXPECT_EQ(done, drains);
      // 59 ms and then 1 ms add up to the 60 ms time-out given to make(), so the exact moment is
      // checked.
      co_await pass(*f.clock, 59ms);
      EXPECT_EQ(done, drains);
      co_await pass(*f.clock, 1ms);
      EXPECT_TRUE(done);
    });
    EXPECT_TRUE(f.ctrl->close_called());
    EXPECT_FALSE(s.is_connected());
    net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
      // A disconnect is final: a later send or connect reports Closed and doesn't open the session
      // again.
      auto r = co_await s.send(key(30));
      EXPECT_TRUE(!r.ok() && r.error() == ClientError(ClientError::Closed{}));
      auto c = co_await s.connect();
      EXPECT_TRUE(!c.ok() && c.error() == ClientError(ClientError::Closed{}));
    });
  }
}

TEST(ChannelSession, ClosedCtrlClearsConnected) {
  ChannelFixture f;
  auto s = f.make();
  EXPECT_TRUE(s.is_connected());
  net::test::run_bounded(f.io, [&]() -> asio::awaitable<void> {
    auto ok = co_await s.connect();
    EXPECT_TRUE(ok.ok());
    f.ctrl->remote_close();
    // The session learns of the close through a handler on the event loop, so the loop has to run
    // before the flag changes.
    co_await let_run();
    EXPECT_FALSE(s.is_connected());
    auto closed = co_await s.connect();
    EXPECT_FALSE(closed.ok());
  });
}

// ---- WebSocket transport ----

TEST(ControlClient, WithAddrAndLoopbackRule) {
  auto def = net::ControlClient::loopback_default();
  EXPECT_EQ(def.url, "ws://127.0.0.1:9847");
  EXPECT_EQ(def.timeout, std::chrono::steady_clock::duration(5s));
  const std::pair<std::string, std::string> addrs[] = {
      {"10.0.0.5:9847", "ws://10.0.0.5:9847"},
      {"wss://host:1", "wss://host:1"},
      {"ws://127.0.0.1:1", "ws://127.0.0.1:1"},
      {"WS://host:1", "ws://WS://host:1"},
  };
  for (const auto& [in, out] : addrs) {
    auto c = def.with_addr(in);
    EXPECT_EQ(c.url, out);
    EXPECT_EQ(c.timeout, def.timeout);
  }
  const std::pair<std::string, bool> rule[] = {
      {"ws://127.0.0.1:9847", true}, {"ws://127.9.8.7:1", true}, {"ws://[::1]:1", true},
      {"ws://localhost:1", true},    {"wss://10.0.0.5:1", true}, {"ws://10.0.0.5:9847", false},
      {"ws://example.com/", false},  {"http://127.0.0.1/", false},
  };
  for (const auto& [url, ok] : rule) EXPECT_EQ(net::check_control_url(url).ok(), ok) << url;
}

// A control endpoint on 127.0.0.1 that answers each input-method command per
// `answer`: "state", "hostevent", "text", "close" or "none".
struct ControlHost {
  asio::io_context& io;
  net::test::tcp::acceptor acceptor;
  std::string answer = "state";
  int connections = 0;
  std::vector<InputEvent> received;
  explicit ControlHost(asio::io_context& i) : io(i), acceptor(net::test::listen_loopback(i)) {
    // The coroutine works on this object's members, so the host must stay in place, neither moved
    // nor destroyed, while the event loop runs.
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string url() const { return "ws://" + net::test::loopback_addr(acceptor); }
  asio::awaitable<void> serve() {
    for (;;) {
      // as_tuple turns an accept error into a value, which ends the loop quietly instead of
      // throwing out of a detached coroutine.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      auto ws = co_await net::WebSocket::accept(std::move(socket));
      if (!ws.ok()) continue;
      // Each connection gets its own coroutine, so the host can accept another meanwhile. The
      // shared pointer is passed by value and keeps the socket alive until that coroutine ends.
      asio::co_spawn(io, session(std::make_shared<net::WebSocket>(std::move(ws).value())), asio::detached);
    }
  }
  asio::awaitable<void> session(std::shared_ptr<net::WebSocket> ws) {
    for (;;) {
      auto m = co_await ws->read();
      if (!m.ok()) co_return;
      auto e = net::wire::decode_input_event_frame(
          proto::ByteView(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
      if (!e.ok()) continue;
      // Recorded before the kind is checked, so scan codes are in the list although they get no
      // answer.
      received.push_back(*e);
      if (!e->is<proto::ImeCommand>()) continue;
      // Read anew for each command, so a test can change the host's behaviour on an open
      // connection.
      if (answer == "state") {
        auto frame = net::wire::encode_ime_state_event_frame({proto::ImeLayout::Korean, 1});
        (void)co_await ws->write_binary(*frame);
      } else if (answer == "hostevent") {
        auto frame = net::wire::encode_host_event_frame(HostEvent{HostEvent::Clipboard{"x"}});
        (void)co_await ws->write_binary(*frame);
      } else if (answer == "text") {
        (void)co_await ws->write_text("hello");
      } else if (answer == "close") {
        co_await ws->close();
        co_return;
      }
    }
  }
};

TEST(WebSocketSession, FirstSendConnectsAndAnswersAreBareStates) {
  asio::io_context io;
  ControlHost host(io);
  LogCapture logs;
  auto clock = std::make_shared<net::ManualTimerClock>();
  // Creating the session opens nothing; the connection is made by the first send.
  auto s = ControlSession::create(io.get_executor(), host.url(), 200ms, clock);
  EXPECT_FALSE(s.is_connected());
  net::test::run_bounded(io, [&]() -> asio::awaitable<void> {
    auto a = co_await s.send(key(30));
    EXPECT_TRUE(a.ok());
    auto b = co_await s.send(key(31));
    EXPECT_TRUE(b.ok());
    auto state = co_await s.send(ime());
    const proto::ImeStateEvent expected_state{proto::ImeLayout::Korean, 1};
    EXPECT_TRUE(state.ok() && *state == expected_state);
    EXPECT_TRUE(s.is_connected());
    for (const char* kind : {"text"}) {
      host.answer = kind;
      // A text message is an error for this command only. The connection stays up, as the count of
      // one at the end confirms.
      auto r = co_await s.send(ime());
      EXPECT_FALSE(r.ok()) << kind;
      if (!r.ok() && std::string(kind) == "text") {
        EXPECT_EQ(r.error(), ClientError(ClientError::UnexpectedMessage{}));
      }
    }
    host.answer = "none";
    std::optional<net::SendResult> late;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { late = co_await s.send(ime()); }, asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return clock->waiting() > 0; }));  // the answer wait began
    // Moving the clock before the session waits on it would be lost time, hence the poll above.
    // 200 ms is the time-out given to create().
    clock->advance(200ms);
    EXPECT_TRUE(co_await eventually([&] { return late.has_value(); }));
    EXPECT_TRUE(late && !late->ok() && late->error() == ClientError(ClientError::ImeStateTimeout{}));
    host.answer = "close";
    auto closed = co_await s.send(ime());
    // The host closes instead of answering, so the send reports Closed at once and doesn't wait
    // for the time-out.
    EXPECT_TRUE(!closed.ok() && closed.error() == ClientError(ClientError::Closed{}))
        << (closed.ok() ? std::string("ok") : closed.error().to_string());
    EXPECT_FALSE(s.is_connected());
    co_await s.disconnect();
    // After disconnect() the session doesn't connect again, which also keeps the host's count at
    // one.
    auto after = co_await s.connect();
    EXPECT_TRUE(!after.ok() && after.error() == ClientError(ClientError::Closed{}));
  });
  EXPECT_EQ(host.connections, 1);
  EXPECT_EQ(logs.count("info control session connected to " + host.url()), 1u);
  EXPECT_GE(host.received.size(), 3u);
  EXPECT_EQ(host.received[0], key(30));
}

TEST(WebSocketSession, ConnectFailuresTable) {
  asio::io_context io;
  std::string refused_url;
  {
    // Listening gets a free port. The acceptor closes at the end of the block, so a connection to
    // that port is then refused.
    auto gone = net::test::listen_loopback(io);
    refused_url = "ws://" + net::test::loopback_addr(gone);
  }
  // Nobody calls accept, but the system completes the TCP connection from the listen queue, so the
  // client gets as far as waiting for the handshake.
  auto silent = net::test::listen_loopback(io);  // never answers the handshake
  LogCapture logs;
  net::test::run_bounded(io, [&]() -> asio::awaitable<void> {
    // Time-outs on clocks of their own: only the silent host's passes.
    auto refused = ControlSession::create(io.get_executor(), refused_url, 1s, std::make_shared<net::ManualTimerClock>());
    // This session's clock is never advanced, so the error must come from the refused connection
    // and can't be a time-out.
    auto r1 = co_await refused.connect();
    EXPECT_TRUE(!r1.ok() && r1.error().to_string().starts_with("connect failed: "));
    // Ok means only that the key was queued. The worker tries to connect later and can report the
    // failure only in the log.
    auto r2 = co_await refused.send(key(30));  // reply-less: logged by the worker
    EXPECT_TRUE(r2.ok());
    auto clock = std::make_shared<net::ManualTimerClock>();
    auto timed = ControlSession::create(io.get_executor(), "ws://" + net::test::loopback_addr(silent), 50ms, clock);
    std::optional<net::ConnectResult> r3;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { r3 = co_await timed.connect(); }, asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return clock->waiting() > 0; }));
    // Exactly the 50 ms time-out, given once the session is known to be waiting.
    clock->advance(50ms);
    EXPECT_TRUE(co_await eventually([&] { return r3.has_value(); }));
    EXPECT_TRUE(r3 && !r3->ok() && r3->error() == ClientError(ClientError::ConnectTimeout{}));
    auto remote = ControlSession::create(io.get_executor(), "ws://192.0.2.1:9847", 1s);
    // The expected text names the loopback rule, so the address was turned down by that rule and
    // not by a network error.
    auto r4 = co_await remote.connect();
    const std::string expected = "connect failed: plain ws:// is only allowed to a loopback host; use wss:// for 192.0.2.1";
    EXPECT_TRUE(!r4.ok() && r4.error().to_string() == expected);
    // The worker logs in its own time, so the test has to wait for the line before it leaves the
    // event loop.
    EXPECT_TRUE(co_await eventually([&] { return logs.count("warning scan-code send failed: connect failed: ") > 0; }));
  });
  // One line only: connect() hands its failures to the caller, and just the queued key had nobody
  // to tell.
  EXPECT_EQ(logs.count("warning scan-code send failed: connect failed: "), 1u);
}

}  // namespace
