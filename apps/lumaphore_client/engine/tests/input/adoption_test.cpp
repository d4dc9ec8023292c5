// Adoption of a video session's control session, the host event streams,
// the input-method hub and the input session calls.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bridge/api.hpp"
#include "core/quitting.hpp"
#include "core/video_state.hpp"
#include "input/adoption.hpp"
#include "input/input_runtime.hpp"
#include "input_fixture.hpp"

namespace lumaphore::engine::input::testing {
namespace {

using boundary::VideoSessionState;
using protocol::CursorShape;
using protocol::ImeLayout;
using std::chrono::milliseconds;

// The runtime a video session would run its tasks on.
class VideoRuntime {
 public:
  // The members are built in declared order, so the context and its guard exist before the thread
  // runs. The guard matters because run() returns as soon as a context has no work, which would
  // end the thread before a session posts anything.
  VideoRuntime() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  // stop() makes run() return even if tasks are still pending, and those never run. The join has
  // to come before the members go, as destroying a joinable std::thread terminates the process.
  ~VideoRuntime() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A cursor stream item, decoded.
struct Frame {
  bool reset = false;
  std::optional<boundary::HostCursorShape> shape;
  std::optional<boundary::HostCursorPosition> position;
};

// Reads the fields strictly in wire order: a presence byte and the shape, then a presence byte and
// the position. The shape's picture has its own presence byte and a 32-bit length before its
// bytes. Swapping two reads would shift everything after them, which the at_end check catches when
// the lengths no longer agree.
Frame decode_frame(const Bytes& bytes) {
  EnvelopeReader r(bytes);
  EXPECT_EQ(r.action(), 0);
  Frame f;
  if (r.u8() == 1) {
    boundary::HostCursorShape s;
    s.shape_id = r.i64();
    if (r.u8() == 1) {
      const auto n = r.i32();
      s.png = boundary::bytes();
      for (int i = 0; i < n; ++i) s.png->push_back(r.u8());
    }
    // The low byte comes first: 0x2C then 0x01 gives 0x2C | 0x100 = 300. The two reads are
    // separate statements because the operands of | may be evaluated in either order.
    auto u16 = [&r] {
      const unsigned low = r.u8();
      const unsigned high = r.u8();
      return static_cast<std::uint16_t>(low | high << 8);
    };
    s.width = u16();
    s.height = u16();
    s.hotspot_x = u16();
    s.hotspot_y = u16();
    f.shape = s;
  }
  if (r.u8() == 1) {
    boundary::HostCursorPosition p;
    p.x = r.f64();
    p.y = r.f64();
    p.visible = r.u8() == 1;
    f.position = p;
  }
  EXPECT_TRUE(r.at_end());
  // No flag for a reset is sent; it is the frame in which both presence bytes are 0.
  f.reset = !f.shape && !f.position;
  return f;
}

class AdoptionTest : public InputTest {
 protected:
  // Every video session a test started ends before its runtime goes, as
  // the session thread ends it.
  void TearDown() override {
    // Generations a test has already ended are ended again here, so ending one twice must also
    // report success.
    for (const auto generation : generations_) EXPECT_TRUE(video_session_ended(generation));
    InputTest::TearDown();
  }

  // A new video session generation, as a start makes one.
  std::uint64_t new_generation() {
    // Advancing the state makes every generation handed out before this one stale. The number is
    // kept so that TearDown can end it.
    generations_.push_back(video_state().advance(VideoSessionState::running));
    return generations_.back();
  }

  // Takes a new generation for each call, so a second adoption in the same test replaces the first
  // instead of being refused as stale.
  std::shared_ptr<FakeControlLink> adopt_fake(std::optional<boost::asio::any_io_executor> runtime) {
    auto fake = std::make_shared<FakeControlLink>();
    EXPECT_TRUE(adopt_control_channel(fake, new_generation(), runtime));
    return fake;
  }

  // A missing frame is recorded as a failure and an empty Frame is returned with reset still
  // false, so a caller's check on its content fails as well instead of reading a null optional.
  Frame next_frame(std::int64_t port) {
    auto bytes = rt_.wait_next(port);
    if (!bytes) {
      ADD_FAILURE() << "no cursor frame";
      return {};
    }
    return decode_frame(*bytes);
  }

  // Waits until the fake's cursor forwarder is listening (it subscribes at adoption
  // and sends its opt-in first).
  void wait_opted_in(FakeControlLink& fake) {
    // The opt-in is sent from another thread, so the recorded events are polled, for at least 5000
    // x 2 ms = 10 s before giving up. Giving up marks the test failed but does not stop it.
    for (int i = 0; i < 5000; ++i) {
      for (auto& e : fake.events())
        if (e.is<InputEvent::PointerOptIn>()) return;
      std::this_thread::sleep_for(milliseconds(2));
    }
    ADD_FAILURE() << "no pointer opt-in";
  }

  std::vector<std::uint64_t> generations_;
  // Destroyed after TearDown, as the session thread destroys its runtime.
  VideoRuntime video_;
};

// One sink is registered before the adoption and one after it. Both must get the same three
// frames, but only the early one gets the reset, and gets it first.
TEST_F(AdoptionTest, TheResetFrameComesBeforeAnyFrameOfTheNewSession) {
  const auto early = rt_.open_port();
  api::host_cursor_stream(api::stream<boundary::HostCursorFrame>(early));
  auto fake = adopt_fake(video_.executor());
  const auto late = rt_.open_port();
  api::host_cursor_stream(api::stream<boundary::HostCursorFrame>(late));
  // The forwarder subscribes before it sends its opt-in, so once the opt-in is seen no event
  // pushed below can be missed.
  wait_opted_in(*fake);

  // These three are pushed ahead of the cursor events, so a frame wrongly made from one of them
  // would arrive where the position is expected.
  fake->push_host_event(HostEvent{HostEvent::Clipboard{"not a cursor"}});
  fake->push_host_event(HostEvent{HostEvent::Pong{7}});
  fake->push_host_event(HostEvent{ImeStateEvent{ImeLayout::Korean, 1}});
  fake->push_host_event(HostEvent{HostEvent::CursorPosition{32767, 65535, true}});
  fake->push_host_event(HostEvent{CursorShape{1ull << 63, protocol::Bytes{0x89, 'P'}, 32, 16, 3, 4}});
  fake->push_host_event(HostEvent{CursorShape{9, std::nullopt, 1, 2, 0, 0}});

  EXPECT_TRUE(next_frame(early).reset);
  for (auto port : {early, late}) {
    auto position = next_frame(port);
    ASSERT_TRUE(position.position) << "clipboard, ping answers and input-method states give no frame";
    // Positions are scaled by 65535: 32767 / 65535 is just under 0.5, and 65535 / 65535 is exactly
    // 1.0.
    EXPECT_EQ(position.position->x, 0.49999237048905165);
    EXPECT_EQ(position.position->y, 1.0);
    EXPECT_TRUE(position.position->visible);
    auto shape = next_frame(port);
    ASSERT_TRUE(shape.shape);
    // The id 1 << 63 does not fit a signed 64-bit integer. Its bits are kept, so it arrives as the
    // smallest negative value.
    EXPECT_EQ(shape.shape->shape_id, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(shape.shape->png, (boundary::bytes{0x89, 'P'}));
    EXPECT_EQ(shape.shape->width, 32);
    EXPECT_EQ(shape.shape->height, 16);
    EXPECT_EQ(shape.shape->hotspot_x, 3);
    EXPECT_EQ(shape.shape->hotspot_y, 4);
    auto bare = next_frame(port);
    ASSERT_TRUE(bare.shape);
    EXPECT_EQ(bare.shape->shape_id, 9);
    EXPECT_FALSE(bare.shape->png);
  }
  EXPECT_EQ(rt_.queued(late), 0u) << "a sink registered after the adoption gets no reset frame";
  EXPECT_TRUE(api::is_input_session_connected());
}

TEST_F(AdoptionTest, AFailedPointerOptInStopsCursorFramesButNotClipboard) {
  const auto cursor = rt_.open_port();
  const auto clipboard = rt_.open_port();
  api::host_cursor_stream(api::stream<boundary::HostCursorFrame>(cursor));
  api::host_clipboard_stream(api::stream<std::string>(clipboard));
  auto fake = std::make_shared<FakeControlLink>();
  // The failure is scripted before the adoption because the opt-in goes out as soon as the channel
  // is adopted; adopt_fake would leave no room for it.
  fake->script<InputEvent::PointerOptIn>(FakeControlLink::Script::fail("control channel: closed"));
  ASSERT_TRUE(adopt_control_channel(fake, new_generation(), video_.executor()));
  wait_opted_in(*fake);
  // The opt-in is recorded before the forwarder has dealt with its failure. Waiting for the
  // subscription to go ensures that the cursor position pushed below has no forwarder left to turn
  // it into a frame.
  for (int i = 0; i < 5000 && fake->host_event_subscribers() > 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(fake->host_event_subscribers(), 0u) << "the cursor forwarder ended";

  fake->push_host_event(HostEvent{HostEvent::CursorPosition{1, 1, true}});
  fake->push_clipboard("from the host");
  auto text = rt_.wait_next(clipboard);
  ASSERT_TRUE(text);
  EnvelopeReader r(*text);
  EXPECT_EQ(r.action(), 0);
  EXPECT_EQ(r.text(), "from the host");
  EXPECT_TRUE(next_frame(cursor).reset);
  // That no frame comes can only be shown by waiting a while. The reset has been read already, so
  // anything found here would be a cursor frame.
  EXPECT_FALSE(rt_.wait_next(cursor, milliseconds(50))) << "no cursor frame of this session";
}

TEST_F(AdoptionTest, AClosedPortRemovesOnlyItsSink) {
  const auto kept = rt_.open_port();
  const auto closed = rt_.open_port();
  api::host_clipboard_stream(api::stream<std::string>(closed));
  api::host_clipboard_stream(api::stream<std::string>(kept));
  auto fake = adopt_fake(video_.executor());
  // Texts are pushed only once the clipboard forwarder has subscribed, since the adoption does not
  // wait for that.
  for (int i = 0; i < 5000 && fake->clipboard_subscribers() == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  rt_.close_port(closed);
  fake->push_clipboard("one");
  fake->push_clipboard("two");
  ASSERT_TRUE(rt_.wait_next(kept));
  ASSERT_TRUE(rt_.wait_next(kept));  // the forwarder has finished with "one"
  const auto refused = rt_.posts_refused();  // the closed sink's text and close (and older tests' sinks)
  EXPECT_GE(refused, 2u);
  // With the closed sink gone, this text is offered to the kept one alone and the count of
  // refusals stays as it was. A sink left in the list would raise it.
  fake->push_clipboard("three");
  ASSERT_TRUE(rt_.wait_next(kept));
  EXPECT_EQ(rt_.posts_refused(), refused) << "the closed sink was removed at its first refusal";
  EXPECT_EQ(rt_.queued(closed), 0u);
}

TEST_F(AdoptionTest, AStaleSessionCannotAdoptOverANewerOne) {
  const auto cursor = rt_.open_port();
  api::host_cursor_stream(api::stream<boundary::HostCursorFrame>(cursor));
  const auto older = new_generation();
  const auto newer = new_generation();
  auto stale = std::make_shared<FakeControlLink>();
  auto current = std::make_shared<FakeControlLink>();
  // The slot is still empty here, so the refusal rests on the generation alone and not on another
  // session being in place.
  EXPECT_FALSE(adopt_control_channel(stale, older, video_.executor()));
  EXPECT_EQ(session_slot().copy(), nullptr);
  EXPECT_EQ(rt_.queued(cursor), 0u) << "a refused adoption does nothing";
  EXPECT_TRUE(adopt_control_channel(current, newer, video_.executor()));
  // A refusal must also leave the adopted session where it is, or a late channel could push out
  // the one in use.
  EXPECT_FALSE(adopt_control_channel(stale, older, video_.executor()));
  EXPECT_EQ(session_slot().copy(), current);

  // A stop raises the generation too: the stopped session's late channel is refused.
  video_state().advance(VideoSessionState::idle);
  EXPECT_FALSE(adopt_control_channel(stale, newer, video_.executor()));
  EXPECT_EQ(stale->event_count(), 0u);
}

TEST_F(AdoptionTest, CachedViewportAndPreferencesAreReplayedToTheAdoptedSession) {
  ASSERT_TRUE(api::send_viewport(1920, 1080, 200).ok());
  ASSERT_TRUE(api::send_stream_preferences("high", "adpcm").ok());
  auto fake = adopt_fake(video_.executor());
  // Three events are due: the opt-in, the viewport and the preferences. The opt-in comes from the
  // cursor forwarder and has no fixed place among the replayed ones, so it is filtered out before
  // the order is compared.
  ASSERT_TRUE(fake->wait_events(3));
  std::vector<InputEvent> replayed;
  for (auto& e : fake->events())
    if (!e.is<InputEvent::PointerOptIn>()) replayed.push_back(e);
  // The preference texts are turned into protocol values when sent: "high" becomes HighQuality and
  // "adpcm" becomes DataSaver.
  const InputEvent viewport{InputEvent::Viewport{1920, 1080, 200}};
  const InputEvent preferences{protocol::StreamPreferences{protocol::VideoQualityMode::HighQuality,
                                                           protocol::AudioQualityPreference::DataSaver}};
  EXPECT_EQ(replayed, (std::vector<InputEvent>{viewport, preferences}));

  // A send right after the adoption reaches the session after the replay.
  ASSERT_TRUE(api::send_key_event(0x04, true, 0).ok());
  ASSERT_TRUE(fake->wait_events(4));
  EXPECT_TRUE(fake->events().back().is<protocol::ScanCodeEvent>());

  // After a stop the preferences are replayed and the viewport is not.
  ASSERT_TRUE(api::stop_input_session().ok());
  EXPECT_EQ(fake->disconnects(), 1);
  auto next = adopt_fake(video_.executor());
  // Two events are due this time, the opt-in and the preferences, because the stop cleared the
  // cached viewport.
  ASSERT_TRUE(next->wait_events(2));
  std::vector<InputEvent> second;
  for (auto& e : next->events())
    if (!e.is<InputEvent::PointerOptIn>()) second.push_back(e);
  EXPECT_EQ(second, (std::vector<InputEvent>{preferences}));
}

// The host's picture may show, and the user click on it, before the
// video session's control channel opens: what was sent meanwhile reaches
// the adopted session after the replay and before anything sent later.
TEST_F(AdoptionTest, KeysAndClicksSentBeforeTheChannelOpensReachTheAdoptedSessionInOrder) {
  ASSERT_TRUE(api::send_viewport(1280, 720, 100).ok());
  // This call opens the wait. With no session in the slot, key and pointer sends now succeed and
  // are held until a channel is adopted.
  ASSERT_TRUE(api::start_channel_input_session().ok());
  std::vector<InputEvent> sent;
  for (int click = 0; click < 3; ++click) {
    for (const auto& [name, kind] : {std::pair{"button_down", MouseKind::Down}, std::pair{"button_up", MouseKind::Up}}) {
      ASSERT_TRUE(api::send_mouse_event(name, 0.5, 0.25, "left", 0, 0).ok()) << name;
      // Coordinates are scaled to 65535 and rounded: 0.5 gives 32767.5, so 32768, and 0.25 gives
      // 16383.75, so 16384.
      sent.push_back(InputEvent{protocol::MouseEvent{kind, 32768, 16384, MouseButton::Left, 0, 0, 0}});
    }
    ASSERT_TRUE(api::send_key_event(0x00070004, click % 2 == 0, 0).ok());
    // Usage 0x00070004 becomes scan code 0x1E. The key goes down in rounds 0 and 2 and up in round
    // 1, so an event lost or moved shows in the comparison.
    sent.push_back(scan_event(0x1E, click % 2 == 0 ? protocol::KeyDirection::Down : protocol::KeyDirection::Up));
  }
  EXPECT_EQ(session_slot().copy(), nullptr);
  EXPECT_FALSE(api::is_input_session_connected());

  auto fake = adopt_fake(video_.executor());
  ASSERT_TRUE(api::send_key_event(0x00070005, true, 0).ok());
  // The expected order is the viewport, the 3 x 3 = 9 held events and the key sent after the
  // adoption, 11 in all. With the opt-in, 12 events must arrive before the comparison.
  std::vector<InputEvent> wanted{InputEvent{InputEvent::Viewport{1280, 720, 100}}};
  wanted.insert(wanted.end(), sent.begin(), sent.end());
  wanted.push_back(scan_event(0x30, protocol::KeyDirection::Down));
  ASSERT_TRUE(fake->wait_events(wanted.size() + 1));  // and the pointer opt-in
  std::vector<InputEvent> got;
  for (auto& e : fake->events())
    if (!e.is<InputEvent::PointerOptIn>()) got.push_back(e);
  EXPECT_EQ(without_timestamps(got), wanted);
}

// What waits for the channel session: key and pointer events only, for a
// bounded time and in a bounded number, and only until the input session
// stops.
TEST_F(AdoptionTest, EventsWaitingForTheChannelSessionAreBounded) {
  using protocol::KeyDirection;
  const auto key = [](std::uint16_t scan, bool down) {
    return scan_event(scan, down ? KeyDirection::Down : KeyDirection::Up);
  };
  const auto mouse = [](MouseKind kind, std::uint16_t x) {
    return InputEvent{protocol::MouseEvent{kind, x, 0, MouseButton::Left, 0, 0, 0}};
  };
  const auto send_key = [](std::uint16_t usage, bool down) { return api::send_key_event(usage, down, 0); };
  const auto send_mouse = [](const char* kind, double x) { return api::send_mouse_event(kind, x, 0, "left", 0, 0); };
  // Each row does its sends before a channel exists, and wanted lists what the adopted session
  // must then receive. Time comes from the manual clock, so ages are exact and nothing really
  // waits.
  struct Row {
    const char* what;
    std::function<void(lumaphore::input::ManualClock&)> before_adoption;
    std::vector<InputEvent> wanted;  // after the adoption, the pointer opt-in aside
  };
  // Ten more than may wait. As the oldest are dropped, the row that uses this expects the list
  // without its first ten entries.
  std::vector<InputEvent> keys;  // more than may wait
  for (std::size_t i = 0; i < kMaxWaitingEvents + 10; ++i) keys.push_back(key(0x1E, i % 2 == 0));
  const Row rows[] = {
      {"the events older than their life at the adoption are dropped, from the oldest on",
       [&](auto& clock) {
         // At the adoption this event is 1500 + 1000 = 2500 ms old and is dropped. The two sent
         // after the first advance are 1000 ms old and are kept, so the permitted age lies between
         // the two.
         ASSERT_TRUE(send_key(0x04, true).ok());
         clock.advance(std::chrono::milliseconds(1500));
         ASSERT_TRUE(send_key(0x04, false).ok());
         ASSERT_TRUE(send_key(0x05, true).ok());
         clock.advance(std::chrono::milliseconds(1000));
       },
       {key(0x1E, false), key(0x30, true)}},
      {"beyond the bound the oldest go",
       [&](auto&) {
         for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(send_key(0x04, i % 2 == 0).ok());
       },
       std::vector<InputEvent>(keys.end() - static_cast<std::ptrdiff_t>(kMaxWaitingEvents), keys.end())},
      {"a run of pointer moves keeps its last",
       [&](auto&) {
         // Moves 0.0, 0.25 and 0.5 collapse into the last, which is 32768. The button press ends
         // that run, so the later moves form a second one that keeps 1.0, or 65535. Merging across
         // the press would change where the click lands.
         for (double x : {0.0, 0.25, 0.5}) ASSERT_TRUE(send_mouse("move", x).ok());
         ASSERT_TRUE(send_mouse("button_down", 0.5).ok());
         for (double x : {0.75, 1.0}) ASSERT_TRUE(send_mouse("move", x).ok());
         ASSERT_TRUE(send_mouse("button_up", 1.0).ok());
       },
       {mouse(MouseKind::Move, 32768), mouse(MouseKind::Down, 32768), mouse(MouseKind::Move, 65535),
        mouse(MouseKind::Up, 65535)}},
      {"other events do not wait",
       [&](auto&) {
         // Text and input-method sends fail at once even while keys and clicks are being held, so
         // the caller learns that they went nowhere.
         EXPECT_EQ(api::send_clipboard("x").error(), "control session not connected");
         EXPECT_EQ(api::send_insert_text("x").error(), "control session not connected");
         EXPECT_EQ(api::send_ime_command("set:korean").error(), "control session not connected");
       },
       {}},
      {"a stop drops what waits and ends the wait",
       [&](auto&) {
         // The first key is accepted and held, then dropped by the stop. The second is refused
         // because the stop has also closed the wait.
         ASSERT_TRUE(send_key(0x04, true).ok());
         ASSERT_TRUE(api::stop_input_session().ok());
         EXPECT_EQ(send_key(0x04, false).error(), "control session not connected");
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Stopping first drops the previous row's session and whatever it left waiting; the start then
    // opens a new wait for this row.
    ASSERT_TRUE(api::stop_input_session().ok());
    ASSERT_TRUE(api::start_channel_input_session().ok());
    row.before_adoption(clock_);
    auto fake = adopt_fake(video_.executor());
    wait_opted_in(*fake);
    // One event sent after the adoption comes after all that waited.
    ASSERT_TRUE(send_key(0x06, true).ok());
    auto wanted = row.wanted;
    // This last key, usage 0x06 and scan code 0x2E, marks the end. Once it has arrived, any held
    // event that should have been dropped would stand before it and break the comparison, even in
    // the rows that want nothing.
    wanted.push_back(key(0x2E, true));
    ASSERT_TRUE(fake->wait_events(wanted.size() + 1));
    std::vector<InputEvent> got;
    for (auto& e : fake->events())
      if (!e.is<InputEvent::PointerOptIn>()) got.push_back(e);
    EXPECT_EQ(without_timestamps(got), wanted);
  }
}

TEST_F(AdoptionTest, WithoutARuntimeOnlyTheResetAndTheSlotHappen) {
  const auto cursor = rt_.open_port();
  api::host_cursor_stream(api::stream<boundary::HostCursorFrame>(cursor));
  // A viewport is cached so that a replay would have something to send; without it the check for
  // no events would prove less.
  ASSERT_TRUE(api::send_viewport(640, 480, 100).ok());
  auto fake = adopt_fake(std::nullopt);
  EXPECT_TRUE(next_frame(cursor).reset);
  EXPECT_EQ(session_slot().copy(), fake);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(fake->event_count(), 0u) << "no opt-in and no replay";
  EXPECT_EQ(fake->clipboard_subscribers(), 0u);
}

TEST_F(AdoptionTest, TheEndOfItsVideoSessionClosesAnAdoptedSession) {
  EXPECT_FALSE(api::is_input_session_connected());
  // Two generations are made so that ending the superseded one can be shown to leave the current
  // session open.
  const auto older = new_generation();
  const auto generation = new_generation();
  auto fake = std::make_shared<FakeControlLink>();
  ASSERT_TRUE(adopt_control_channel(fake, generation, std::nullopt));
  EXPECT_TRUE(api::is_input_session_connected());
  video_session_ended(older);
  EXPECT_FALSE(fake->closed()) << "another session's end";
  video_session_ended(generation);
  EXPECT_TRUE(fake->closed());
  EXPECT_FALSE(api::is_input_session_connected());
  // The closed session stays in the slot, which is why the error speaks of a closed connection and
  // not of a session that is not connected.
  EXPECT_EQ(api::send_key_event(0x04, true, 0).error(), "connection closed before response");
  EXPECT_TRUE(api::stop_input_session().ok());
  EXPECT_EQ(fake->disconnects(), 0) << "a closed session is not touched";
}

TEST_F(AdoptionTest, TheEndOfItsVideoSessionFinishesItsForwardersBeforeItsRuntimeGoes) {
  const auto clipboard = rt_.open_port();
  api::host_clipboard_stream(api::stream<std::string>(clipboard));
  for (int round = 0; round < 20; ++round) {
    // A runtime of its own per round, destroyed right after the end, with
    // the cursor forwarder waiting for its opt-in answer on the input
    // thread and the clipboard forwarder waiting for a text.
    auto runtime = std::make_unique<VideoRuntime>();
    auto fake = std::make_shared<FakeControlLink>();
    // The held answer keeps the cursor forwarder suspended in its opt-in until release_held, so
    // the end of the session has to cancel it there.
    fake->script<InputEvent::PointerOptIn>(FakeControlLink::Script::held(ImeStateEvent{ImeLayout::English, 0}));
    const auto generation = new_generation();
    ASSERT_TRUE(adopt_control_channel(fake, generation, runtime->executor()));
    wait_opted_in(*fake);
    // Odd rounds end a clipboard forwarder that has already delivered a text, even rounds one that
    // is still waiting for its first.
    if (round % 2 == 1) {
      fake->push_clipboard("before the end");
      ASSERT_TRUE(rt_.wait_next(clipboard));
    }
    // The end must return only after both forwarders are done, because the next step destroys the
    // runtime they run on. A forwarder left suspended would later be resumed on an executor that
    // is gone.
    EXPECT_TRUE(video_session_ended(generation));
    EXPECT_EQ(fake->host_event_subscribers(), 0u) << "the cursor forwarder has finished";
    EXPECT_EQ(fake->clipboard_subscribers(), 0u) << "the clipboard forwarder has finished";
    runtime.reset();
    // What would have resumed a forwarder now finds nobody.
    fake->release_held();
    fake->push_clipboard("after the end");
    EXPECT_TRUE(fake->closed());
  }
  // The port is shared by all rounds and each "before the end" text was taken in its own round, so
  // anything found here was delivered too late.
  EXPECT_FALSE(rt_.wait_next(clipboard, milliseconds(20))) << "no text after the end";
}

// Once the process quits, the end of a video session whose forwarders
// cannot finish (the input thread is busy) waits for them only briefly, not
// its whole bound: the quit's own bound covers the whole tear-down.
TEST_F(AdoptionTest, AtQuitTheEndOfASessionDoesNotWaitOutItsForwarderBound) {
  auto fake = std::make_shared<FakeControlLink>();
  fake->script<InputEvent::PointerOptIn>(FakeControlLink::Script::held(ImeStateEvent{ImeLayout::English, 0}));
  const auto generation = new_generation();
  ASSERT_TRUE(adopt_control_channel(fake, generation, video_.executor()));
  wait_opted_in(*fake);

  std::promise<void> holding;
  std::promise<void> release;
  // This task blocks the input thread until release is set, so the forwarder held on its opt-in
  // cannot finish there.
  boost::asio::post(input_runtime(), [&holding, released = release.get_future()] {
    holding.set_value();
    released.wait();
  });
  // Waits until the blocking task is really running; otherwise the forwarder might still finish
  // first.
  holding.get_future().wait();
  quitting::begin();
  // The bound of one hour is far longer than the 60 s waited below, so only the shorter wait used
  // at quit lets this return in time.
  auto ended = std::async(std::launch::async,
                          [generation] { return video_session_ended(generation, std::chrono::hours(1)); });
  // The result is stored and checked only after the release. Leaving the test here would destroy
  // the future from std::async, whose destructor blocks until the call has returned.
  const bool returned = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  fake->release_held();
  // The quit state outlives the test unless it is reset, and it would then affect the tests that
  // follow.
  quitting::detail::reset_for_tests();
  ASSERT_TRUE(returned) << "the end waited out its forwarder bound at quit";
  EXPECT_FALSE(ended.get()) << "the forwarders could not have finished";
}

TEST_F(AdoptionTest, AnEndedVideoSessionAdoptsNothingMore) {
  const auto generation = new_generation();
  EXPECT_TRUE(video_session_ended(generation));
  auto late = std::make_shared<FakeControlLink>();
  // No newer generation exists, so this one is refused because it has ended and not because it is
  // stale.
  EXPECT_FALSE(adopt_control_channel(late, generation, video_.executor()));
  EXPECT_EQ(session_slot().copy(), nullptr);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(late->event_count(), 0u) << "no forwarder started";
  EXPECT_EQ(late->clipboard_subscribers(), 0u);
}

// ---- input-method hub ----

TEST_F(AdoptionTest, HubGivesNewSinksTheCurrentStateThenEveryLaterOne) {
  ImeStateHub hub;
  const auto first = rt_.open_port();
  hub.add_sink(bridge::StreamSink<std::string>(first));
  EXPECT_EQ(texts_on(first), (std::vector<std::string>{"english"}));
  hub.broadcast(ImeLayout::Korean);
  const auto second = rt_.open_port();
  hub.add_sink(bridge::StreamSink<std::string>(second));
  hub.broadcast(ImeLayout::Japanese);
  // texts_on takes what it returns, so the "english" read above does not show up again and only
  // the later states are compared.
  EXPECT_EQ(texts_on(first), (std::vector<std::string>{"korean", "japanese"}));
  EXPECT_EQ(texts_on(second), (std::vector<std::string>{"korean", "japanese"}));

  rt_.close_port(first);
  hub.broadcast(ImeLayout::English);
  hub.broadcast(ImeLayout::Korean);
  EXPECT_EQ(texts_on(second), (std::vector<std::string>{"english", "korean"}));
  EXPECT_EQ(rt_.posts_refused(), 2u) << "one state and the close envelope: the closed sink is dropped at its "
                                        "first refusal";

  const auto refused = rt_.open_port();
  rt_.close_port(refused);
  hub.add_sink(bridge::StreamSink<std::string>(refused));  // kept although its first add fails
  EXPECT_EQ(rt_.posts_refused(), 3u);
  hub.broadcast(ImeLayout::English);
  // The count goes from 3 to 5: the refused state and the close envelope sent as the sink is
  // removed. The refusal at its registration added only one.
  EXPECT_EQ(rt_.posts_refused(), 5u) << "its next refusal removes it (and closes it)";
}

// ---- input session calls ----

struct FactoryCalls {
  // make is a static function with no object behind it, so the link it hands out and the addresses
  // it sees are kept in statics. They outlive a test, so the test clears the list before using it.
  static inline std::vector<std::string> urls;
  static inline std::shared_ptr<FakeControlLink> next;
  static SharedControlLink make(const std::string& url, std::chrono::steady_clock::duration timeout) {
    urls.push_back(url);
    EXPECT_EQ(timeout, std::chrono::seconds(5));
    return next;
  }
};

TEST_F(AdoptionTest, StartInputSessionConnectsStoresAndStartsTheBridge) {
  set_websocket_session_factory(&FactoryCalls::make);
  FactoryCalls::urls.clear();
  struct Row {
    std::optional<std::string> addr;
    std::string url;
  };
  const Row rows[] = {{std::nullopt, "ws://127.0.0.1:9847"},
                      {"192.0.2.7:9847", "ws://192.0.2.7:9847"},
                      {"wss://host.example:9847", "wss://host.example:9847"},
                      {"ws://10.0.0.1:1", "ws://10.0.0.1:1"}};
  for (const auto& row : rows) {
    FactoryCalls::next = std::make_shared<FakeControlLink>(false);
    ASSERT_TRUE(api::start_input_session(row.addr).ok());
    EXPECT_EQ(FactoryCalls::urls.back(), row.url);
    EXPECT_EQ(session_slot().copy(), FactoryCalls::next);
    EXPECT_TRUE(api::is_input_session_connected());
  }
  EXPECT_EQ(capture_.opened(), 1) << "the bridge is started once";

  auto kept = session_slot().copy();
  // A failed connect must leave the slot alone: the new link is stored only after it has
  // connected, so the session in use survives a failed attempt.
  FactoryCalls::next = std::make_shared<FakeControlLink>(false);
  FactoryCalls::next->script_connect("connect failed: refused");
  EXPECT_EQ(api::start_input_session(std::nullopt).error(), "connect failed: refused");
  EXPECT_EQ(session_slot().copy(), kept);
  set_websocket_session_factory(nullptr);
}

TEST_F(AdoptionTest, StartChannelInputSessionDropsTheOldSessionAndStartsTheBridge) {
  ASSERT_TRUE(api::start_channel_input_session().ok());
  EXPECT_EQ(capture_.opened(), 1);
  EXPECT_TRUE(capture_.caps_lock_toggle());
  auto old = connect_fake();
  // Starting again takes the connected session out of the slot and disconnects it, which leaves
  // the slot empty for the channel to come.
  ASSERT_TRUE(api::start_channel_input_session().ok());
  EXPECT_EQ(old->disconnects(), 1);
  EXPECT_EQ(session_slot().copy(), nullptr);
  EXPECT_EQ(capture_.opened(), 1) << "a running bridge is not started twice";
}

TEST_F(AdoptionTest, StopInputSessionTwiceSucceedsBothTimes) {
  EXPECT_TRUE(api::stop_input_session().ok());
  auto fake = connect_fake();
  ASSERT_TRUE(api::send_viewport(10, 10, 100).ok());
  EXPECT_TRUE(api::stop_input_session().ok());
  EXPECT_TRUE(api::stop_input_session().ok());
  EXPECT_EQ(fake->disconnects(), 1);
  EXPECT_FALSE(cached_viewport());
  // Every stop turns key forwarding off, including the first and the last, which find no session.
  // Only the one in the middle has a session to disconnect.
  EXPECT_EQ(capture_.forwarding_calls(), (std::vector<bool>{false, false, false}));
}

}  // namespace
}  // namespace lumaphore::engine::input::testing
