// The keyboard capture bridge with a scripted capture, and once with the
// input library's capture over a scripted keyboard tap.

#include <gtest/gtest.h>

#include <thread>

#include "bridge/api.hpp"
#include "input_fixture.hpp"
#include "lumaphore/input/capture.hpp"
#include "lumaphore/platform/keytap/fake.hpp"
#include "lumaphore/platform/keytap/x11_keys.hpp"

namespace lumaphore::engine::input::testing {
namespace {

using protocol::ImeLayout;
using protocol::KeyDirection;
using std::chrono::milliseconds;

// Drives a CaptureBridge from one end and checks what comes out at the other. A test pushes events
// into a capture or a keyboard tap, the bridge's thread sends them to the stored session, and a
// fake link records them in order for comparison without timestamps. start() opens a capture on a
// new thread; stop() turns forwarding off, passes on what the capture still reports and releases
// it. The session must be connected before a key is pushed, because a key sent without one is
// lost.
class CaptureBridgeTest : public InputTest {
 protected:
  // Shortens only the poll interval, to 10 ms; the other timings keep their defaults unless a test
  // sets them.
  CaptureBridgeTimings fast() {
    CaptureBridgeTimings t;
    t.poll = milliseconds(10);
    return t;
  }
};

// A start on a running bridge succeeds without doing anything: one thread and one opened capture
// after two calls.
TEST_F(CaptureBridgeTest, TwoStartsMakeOneThread) {
  CaptureBridge bridge(fast());
  ASSERT_TRUE(bridge.start().ok());
  ASSERT_TRUE(bridge.start().ok());
  EXPECT_EQ(bridge.threads_started(), 1u);
  EXPECT_EQ(capture_.opened(), 1);
  EXPECT_TRUE(capture_.caps_lock_toggle());
  bridge.stop();
  // Nothing waits before this check, so stop() must not return until the capture is released and
  // the thread is given up.
  EXPECT_EQ(capture_.released(), 1);
  EXPECT_FALSE(bridge.thread_held());
}

TEST_F(CaptureBridgeTest, StartStopStartMakesANewCapture) {
  CaptureBridge bridge(fast());
  ASSERT_TRUE(bridge.start().ok());
  bridge.stop();
  ASSERT_TRUE(bridge.start().ok());
  EXPECT_EQ(bridge.threads_started(), 2u);
  EXPECT_EQ(capture_.opened(), 2);
  EXPECT_EQ(capture_.released(), 1);
  bridge.stop();
  EXPECT_EQ(capture_.released(), 2);
  // One false per stop. The two starts add no entry, so starting a bridge must leave the
  // forwarding switch alone.
  EXPECT_EQ(capture_.forwarding_calls(), (std::vector<bool>{false, false}));
}

TEST_F(CaptureBridgeTest, ABridgeWhoseChannelWasLostIsRestartedByTheNextStart) {
  CaptureBridge bridge(fast());
  ASSERT_TRUE(bridge.start().ok());
  capture_.lose_channel();
  // Polls for up to 5000 × 2 ms, about 10 seconds, so a slow machine passes and a thread that
  // never ends fails instead of hanging.
  for (int i = 0; i < 5000 && capture_.released() == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(capture_.released(), 1) << "the thread ended by itself";
  // An ended thread is still held until the next start or stop. start() therefore can't treat a
  // held thread as a running one, or this bridge would never forward again.
  EXPECT_TRUE(bridge.thread_held());
  ASSERT_TRUE(bridge.start().ok());
  EXPECT_EQ(bridge.threads_started(), 2u);
  auto fake = connect_fake();
  ASSERT_TRUE(capture_.push(ScriptedCaptureSystem::key(0x1E, KeyDirection::Down)));
  EXPECT_TRUE(fake->wait_events(1)) << "the new thread forwards";
  bridge.stop();
}

TEST_F(CaptureBridgeTest, ModifierReleasesQueuedAtTheStopReachTheSession) {
  auto fake = connect_fake();
  CaptureBridge bridge(fast());
  ASSERT_TRUE(bridge.start().ok());
  // Turned on first so that the last check shows the stop switched it off.
  capture_.set_forwarding(true);
  for (std::uint16_t scan : {0x1D, 0x2A, 0x5B, 0xB8}) {
    // Marks the key as held in the capture, apart from the Down pushed next. The test pushes no
    // Up: the four releases expected below come from the stop, in the order the keys were held.
    capture_.hold_modifier(scan);
    ASSERT_TRUE(capture_.push(ScriptedCaptureSystem::key(scan, KeyDirection::Down)));
  }
  ASSERT_TRUE(fake->wait_events(4));
  bridge.stop();
  const std::vector<InputEvent> want = {
      scan_event(0x1D, KeyDirection::Down), scan_event(0x2A, KeyDirection::Down), scan_event(0x5B, KeyDirection::Down),
      scan_event(0xB8, KeyDirection::Down), scan_event(0x1D, KeyDirection::Up),   scan_event(0x2A, KeyDirection::Up),
      scan_event(0x5B, KeyDirection::Up),   scan_event(0xB8, KeyDirection::Up)};
  EXPECT_EQ(without_timestamps(fake->events()), want);
  EXPECT_FALSE(capture_.forwarding()) << "a stop leaves forwarding off";
}

// A tap that holds the keyboard may report keys after the stop turned
// forwarding off (taken before the change reached it), and the releases of
// the held keys after them: the bridge sends them all until the capture
// has settled.
TEST_F(CaptureBridgeTest, WhatTheCaptureReportsUntilItSettlesReachesTheSession) {
  auto fake = connect_fake();
  CaptureBridgeTimings timings = fast();
  timings.drain_limit = milliseconds(30000);  // a safety net: settling ends the wait
  CaptureBridge bridge(timings);
  ASSERT_TRUE(bridge.start().ok());
  capture_.set_forwarding(true);
  // While the capture is taking keys it doesn't count as settled, which keeps the stop waiting
  // below.
  capture_.set_taking(true);
  ASSERT_TRUE(capture_.push(scan_event(0x1E, KeyDirection::Down)));
  ASSERT_TRUE(fake->wait_events(1));
  // stop() blocks until the capture settles, so it needs its own thread while this one goes on
  // feeding the capture.
  std::thread stopper([&] { bridge.stop(); });
  // The bridge has stopped reading for itself and waits for the capture.
  for (int i = 0; i < 5000 && capture_.settled_asked() == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_GT(capture_.settled_asked(), 0);
  EXPECT_FALSE(capture_.forwarding());
  const std::vector<InputEvent> late = {scan_event(0x30, KeyDirection::Down), scan_event(0x1E, KeyDirection::Up),
                                        scan_event(0x30, KeyDirection::Up)};
  for (const auto& e : late) EXPECT_TRUE(capture_.push(e));
  // Must follow the late pushes: once the capture settles the bridge may stop reading, and events
  // pushed after that could be lost.
  capture_.set_taking(false);
  stopper.join();
  std::vector<InputEvent> want = {scan_event(0x1E, KeyDirection::Down)};
  want.insert(want.end(), late.begin(), late.end());
  EXPECT_EQ(without_timestamps(fake->events()), want);
}

TEST_F(CaptureBridgeTest, AThousandEventsKeepTheirOrder) {
  auto fake = connect_fake();
  CaptureBridge bridge(fast());
  ASSERT_TRUE(bridge.start().ok());
  std::vector<InputEvent> pushed;
  for (int i = 0; i < 1000; ++i) {
    // Scan codes run from 1 to 0x60 and wrap: i = 0 gives 1 Down, i = 95 gives 0x60 Up, i = 96
    // gives 1 Down again.
    pushed.push_back(scan_event(static_cast<std::uint16_t>(i % 0x60 + 1), i % 2 == 0 ? KeyDirection::Down : KeyDirection::Up));
    ASSERT_TRUE(capture_.push(pushed.back()));
  }
  ASSERT_TRUE(fake->wait_events(1000));
  EXPECT_EQ(without_timestamps(fake->events()), pushed);
  bridge.stop();
}

TEST_F(CaptureBridgeTest, TheHostsAnswerToAToggleReachesTheInputMethodStream) {
  auto fake = connect_fake();
  // Scripted before the toggle is pushed, since the link looks up its answer when the event
  // arrives.
  fake->script<protocol::ImeCommand>(FakeControlLink::Script::answer(ImeStateEvent{ImeLayout::Japanese, 3}));
  const auto port = rt_.open_port();
  api::ime_state_stream(api::stream<std::string>(port));
  (void)rt_.wait_next(port);  // the state at registration
  CaptureBridge bridge(fast());
  ASSERT_TRUE(bridge.start().ok());
  ASSERT_TRUE(capture_.push(InputEvent{protocol::ImeCommand::toggle()}));
  // The state sent at registration was already read, so this item can only come from the answer to
  // the toggle.
  auto item = rt_.wait_next(port);
  ASSERT_TRUE(item);
  EnvelopeReader r(*item);
  EXPECT_EQ(r.action(), 0);
  EXPECT_EQ(r.text(), "japanese");
  bridge.stop();
}

TEST_F(CaptureBridgeTest, ARunOfSendFailuresIsLoggedOnceUntilItRecovers) {
  CaptureBridge bridge(fast());
  ASSERT_TRUE(bridge.start().ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(capture_.push(scan_event(0x1E, KeyDirection::Down)));
  auto fake = std::make_shared<FakeControlLink>();
  // No session yet: every event fails and is lost; wait until they are taken.
  for (int i = 0; i < 5000 && bridge.failures_logged() == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  // The count reaches 1 at the first failure, with up to four events still queued. The pause lets
  // them fail too; one left over would reach the new session and satisfy the wait below in place
  // of the 0x30 key.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(bridge.failures_logged(), 1u);
  session_slot().store(fake);
  ASSERT_TRUE(capture_.push(scan_event(0x30, KeyDirection::Down)));
  ASSERT_TRUE(fake->wait_events(1)) << "after a session is there the next key reaches it";
  (void)session_slot().take();
  // With the session taken out again this key fails. The delivered key before it ended the first
  // run, so this failure starts a second one.
  ASSERT_TRUE(capture_.push(scan_event(0x30, KeyDirection::Up)));
  for (int i = 0; i < 5000 && bridge.failures_logged() < 2; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(bridge.failures_logged(), 2u) << "a new run after the recovery is logged again";
  bridge.stop();
}

TEST_F(CaptureBridgeTest, ForwardingAndInstallationSwitches) {
  capture_.set_install(false);
  api::set_keyboard_forwarding(true);
  EXPECT_TRUE(capture_.forwarding());
  EXPECT_FALSE(api::is_keyboard_capture_active());
  ASSERT_TRUE(api::start_channel_input_session().ok());
  EXPECT_FALSE(api::is_keyboard_capture_active()) << "a tap that could not be installed";
  ASSERT_TRUE(api::stop_input_session().ok());
  capture_.set_install(true);
  ASSERT_TRUE(api::start_channel_input_session().ok());
  EXPECT_TRUE(api::is_keyboard_capture_active());
  api::set_keyboard_forwarding(false);
  // The first two entries are the explicit switch on and the stop of the first session; the last
  // is the explicit switch off. Neither session start adds one.
  EXPECT_EQ(capture_.forwarding_calls(), (std::vector<bool>{true, false, false}));
}

// The input library's capture, its keyboard tap scripted.
TEST_F(CaptureBridgeTest, TheSystemCaptureForwardsTappedKeys) {
  platform::keytap::FakeBackend tap;
  lumaphore::input::set_capture_backend(&tap);
  // Takes the scripted capture out of use, so the bridge opens the input library's capture over
  // the tap set above.
  set_capture_system(nullptr);
  auto fake = connect_fake();
  {
    // The inner scope destroys the bridge before the tap is unset and goes away.
    CaptureBridge bridge(fast());
    ASSERT_TRUE(bridge.start().ok());
    ASSERT_TRUE(tap.wait_running());
    EXPECT_TRUE(api::is_keyboard_capture_active());
    api::set_keyboard_forwarding(true);
    using namespace platform::keytap;
    // Key 0 arrives as scan code 0x1E and Control as 0x1D, with 0x02 as the modifier state while
    // Control is down. These three events give the first three expected entries; the fourth,
    // Control up with state 0x00, comes from the stop.
    tap.push(std::vector<KeyEvent>{KeyEvent{kTypeFlagsChanged, kMacControl, kFlagControl | kDevLeftControl},
              KeyEvent{kTypeKeyDown, 0, kFlagControl | kDevLeftControl},
              KeyEvent{kTypeKeyUp, 0, kFlagControl | kDevLeftControl}});
    ASSERT_TRUE(fake->wait_events(3));
    bridge.stop();  // Control is still held: its release reaches the session
    EXPECT_FALSE(lumaphore::input::scan_capture_forwarding());
  }
  const std::vector<InputEvent> want = {scan_event(0x1D, KeyDirection::Down, 0x02), scan_event(0x1E, KeyDirection::Down, 0x02),
                                        scan_event(0x1E, KeyDirection::Up, 0x02), scan_event(0x1D, KeyDirection::Up, 0x00)};
  EXPECT_EQ(without_timestamps(fake->events()), want);
  // The tap is a local of this test, so the library must let go of its address before the test
  // returns.
  lumaphore::input::set_capture_backend(nullptr);
}

// The input library's capture over a tap that takes the whole keyboard (as
// the X11 grab does): a key the tap took while the stop was on its way
// reaches the session, and every held key is released after it, once the
// tap has given the keyboard back.
TEST_F(CaptureBridgeTest, TheSystemCaptureSendsWhatAGrabTookBeforeTheStopThenTheReleases) {
  platform::keytap::FakeBackend tap;
  lumaphore::input::set_capture_backend(&tap);
  set_capture_system(nullptr);
  auto fake = connect_fake();
  using namespace platform::keytap;
  // The fourth field marks a key the tap kept for itself, as a grab does; the previous test leaves
  // it out.
  const auto taken = [](std::uint32_t type, std::uint16_t key, std::uint64_t flags) {
    return KeyEvent{type, key, flags, true};
  };
  {
    CaptureBridgeTimings timings = fast();
    timings.drain_limit = milliseconds(30000);  // a safety net: settling ends the wait
    CaptureBridge bridge(timings);
    ASSERT_TRUE(bridge.start().ok());
    ASSERT_TRUE(tap.wait_running());
    api::set_keyboard_forwarding(true);
    tap.push(std::vector<KeyEvent>{taken(kTypeKeyDown, 0, 0),
                                   taken(kTypeFlagsChanged, kMacControl, kFlagControl | kDevLeftControl)});
    ASSERT_TRUE(fake->wait_events(2));
    std::thread stopper([&] { bridge.stop(); });
    // Waits until the stop has turned forwarding off, so the next key arrives after the switch and
    // still has to be sent.
    for (int i = 0; i < 5000 && lumaphore::input::scan_capture_forwarding(); ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_FALSE(lumaphore::input::scan_capture_forwarding());
    // The key comes before the give-back event, which is what lets the capture settle and the stop
    // finish.
    tap.push(std::vector<KeyEvent>{taken(kTypeKeyDown, 11, kFlagControl | kDevLeftControl),
                                   KeyEvent{kTypeKeyboardGivenBack, 0, 0}});
    stopper.join();
  }
  // Keys go down as 0x1E, 0x1D, 0x30 but come up as 0x1E, 0x30, 0x1D: Control is released last
  // although it was pressed before 0x30. The releases all carry modifier state 0x00.
  const std::vector<InputEvent> want = {scan_event(0x1E, KeyDirection::Down, 0x00), scan_event(0x1D, KeyDirection::Down, 0x02),
                                        scan_event(0x30, KeyDirection::Down, 0x02), scan_event(0x1E, KeyDirection::Up, 0x00),
                                        scan_event(0x30, KeyDirection::Up, 0x00),   scan_event(0x1D, KeyDirection::Up, 0x00)};
  EXPECT_EQ(without_timestamps(fake->events()), want);
  lumaphore::input::set_capture_backend(nullptr);
}

}  // namespace
}  // namespace lumaphore::engine::input::testing
