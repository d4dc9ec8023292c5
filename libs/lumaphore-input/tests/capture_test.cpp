#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lumaphore/input/capture.hpp"
#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/ime_capture.hpp"
#include "lumaphore/platform/keytap/fake.hpp"
#include "lumaphore/platform/keytap/x11_keys.hpp"
#include "test_support.hpp"

namespace lumaphore::input {
namespace {

namespace kt = platform::keytap;
using namespace std::chrono_literals;
using kt::KeyEvent;
using kt::Verdict;

constexpr std::uint32_t kDown = kt::kTypeKeyDown;
constexpr std::uint32_t kUp = kt::kTypeKeyUp;
constexpr std::uint32_t kFlags = kt::kTypeFlagsChanged;

// "1E down 9", "toggle": what reached the channel, without timestamps.
std::string describe(const InputEvent& e) {
  if (auto* s = e.get_if<protocol::ScanCodeEvent>()) {
    return fmt::format("{:X} {} {:X}", s->scan, s->direction == protocol::KeyDirection::Down ? "down" : "up",
                       s->modifiers);
  }
  if (auto* c = e.get_if<protocol::ImeCommand>()) {
    if (std::holds_alternative<protocol::ImeCommand::Toggle>(c->value)) return "toggle";
  }
  return "other";
}

template <class Capture>
std::vector<std::string> drain(Capture& capture) {
  std::vector<std::string> out;
  for (;;) {
    auto r = capture.try_recv();
    if (r.status != RecvStatus::Ok) break;
    out.push_back(describe(*r.value));
    if (auto* s = std::get_if<protocol::ScanCodeEvent>(&r.value->value)) {
      EXPECT_GT(s->timestamp_us, 0u);
    }
  }
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_capture_backend(&backend_);
    set_input_clock(&clock_);
  }
  void TearDown() override {
    set_scan_capture_forwarding(false);
    set_capture_backend(nullptr);
    set_input_clock(nullptr);
  }

  // Delivers the events on the tap thread, moving the clock on before each.
  std::vector<Verdict> feed(const std::vector<std::pair<std::chrono::milliseconds, KeyEvent>>& steps) {
    std::vector<Verdict> verdicts;
    for (const auto& [wait, event] : steps) {
      clock_.advance(wait);
      backend_.push(event);
      EXPECT_TRUE(backend_.wait_idle());
      auto records = backend_.take_records();
      EXPECT_EQ(records.size(), 1u);
      for (const auto& r : records) {
        verdicts.push_back(r.verdict);
        // A swallowed event leaves with the null type; a passed one unchanged.
        EXPECT_EQ(r.after.type, r.verdict == Verdict::Swallow ? kt::kTypeNull : r.event.type);
      }
    }
    return verdicts;
  }

  testing::ScopedHome home_;  // no hot-key preferences: the fixed shortcuts only
  kt::FakeBackend backend_;
  ManualClock clock_;
};

TEST_F(CaptureTest, TapCallbackRules) {
  constexpr auto P = Verdict::Pass;
  constexpr auto S = Verdict::Swallow;
  struct Step {
    std::chrono::milliseconds wait;
    KeyEvent event;
  };
  struct Case {
    const char* what;
    bool caps_entry;
    bool forwarding;
    std::vector<std::pair<std::chrono::milliseconds, KeyEvent>> steps;
    std::vector<Verdict> verdicts;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"forwarding off passes everything, Caps Lock too", true, false,
       {{0ms, {kDown, 0, 0x120000}}, {0ms, {kFlags, 57, 0x10000}}, {0ms, {kFlags, 56, 0x20002}}, {0ms, {kDown, 49, 0x40000}}},
       {P, P, P, P},
       {}},
      {"A with Shift and Command", true, true,
       {{0ms, {kDown, 0, 0x120000 | 0x2 | 0x8}}, {0ms, {kUp, 0, 0x120000 | 0x2 | 0x8}}},
       {S, S},
       {"1E down 9", "1E up 9"}},
      {"keys without a scan code are swallowed silently", true, true,
       {{0ms, {kDown, 87, 0x200000}}, {0ms, {kDown, 105, 0}}, {0ms, {kUp, 105, 0}},
        {0ms, {kDown, kt::kUnknownMacKeyCode, 0}}},
       {S, S, S, S},
       {}},
      {"Control+Space toggles and releases Control first", false, true,
       {{0ms, {kFlags, 59, 0x40001}}, {0ms, {kDown, 49, 0x40001}}, {0ms, {kUp, 49, 0x40001}}, {0ms, {kFlags, 59, 0}}},
       {P, S, S, P},
       {"1D down 2", "1D up 0", "toggle", "1D up 0"}},
      {"held Control+Shift+Space repeats toggles", false, true,
       {{0ms, {kDown, 49, 0x60000}}, {30ms, {kDown, 49, 0x60000}}, {30ms, {kDown, 49, 0x60000}}, {0ms, {kUp, 49, 0x60000}}},
       {S, S, S, S},
       {"toggle", "toggle", "toggle"}},
      {"Control+Option+Space is a key, not a shortcut", false, true,
       {{0ms, {kDown, 49, 0xC0000}}},
       {S},
       {"39 down 6"}},
      {"Caps Lock debounce", true, true,
       {{1000ms, {kFlags, 57, 0x10000}}, {300ms, {kFlags, 57, 0}}, {150ms, {kFlags, 57, 0x10000}},
        {399ms, {kFlags, 57, 0}}, {1ms, {kFlags, 57, 0x10000}}},
       {S, S, S, S, S},
       {"toggle", "toggle", "toggle"}},
      {"Caps Lock without its entry passes", false, true,
       {{1000ms, {kFlags, 57, 0x10000}}},
       {P},
       {}},
      {"right Option", false, true,
       {{0ms, {kFlags, 61, 0x80040}}, {0ms, {kFlags, 61, 0}}},
       {P, P},
       {"B8 down 4", "B8 up 0"}},
      {"right Command is forwarded as a modifier", false, true,
       {{0ms, {kFlags, 54, 0x100010}}, {0ms, {kFlags, 54, 0}}},
       {P, P},
       {"5C down 8", "5C up 0"}},
      {"left Shift released while right Shift stays down", false, true,
       {{0ms, {kFlags, 56, 0x20002}}, {0ms, {kFlags, 60, 0x20006}}, {0ms, {kFlags, 56, 0x20004}}, {0ms, {kFlags, 60, 0}}},
       {P, P, P, P},
       {"2A down 1", "36 down 1", "2A up 1", "36 up 0"}},
      {"left keys from the general flag unless the right bit is set", false, true,
       {{0ms, {kFlags, 59, 0x40000}}, {0ms, {kFlags, 62, 0x42000}}, {0ms, {kFlags, 59, 0x42000}},
        {0ms, {kFlags, 55, 0x100000}}, {0ms, {kFlags, 58, 0x80000 | 0x100000}}},
       {P, P, P, P, P},
       {"1D down 2", "9D down 2", "1D up 2", "5B down 8", "38 down C"}},
      {"Function and other event types pass", true, true,
       {{0ms, {kFlags, 63, 0x800000}}, {0ms, {5, 0, 0}}, {0ms, {kt::kTypeTapDisabledByTimeout, 0, 0}}},
       {P, P, P},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MacOsScanCapture capture(c.caps_entry);
    ASSERT_TRUE(capture.installed());
    set_scan_capture_forwarding(c.forwarding);
    EXPECT_EQ(feed(c.steps), c.verdicts);
    EXPECT_EQ(drain(capture), c.sent);
    set_scan_capture_forwarding(false);
    drain(capture);
  }
}

// The Caps Lock debounce belongs to the capture: a new one starts without
// the last toggle of the one before, while within one capture a toggle too
// soon after the last stays swallowed.
TEST_F(CaptureTest, EachCaptureDebouncesCapsLockOnItsOwn) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MacOsScanCapture capture(true);
    set_scan_capture_forwarding(true);
    EXPECT_EQ(feed({{0ms, {kFlags, 57, 0x10000}}, {100ms, {kFlags, 57, 0}}}),
              (std::vector<Verdict>{Verdict::Swallow, Verdict::Swallow}));
    EXPECT_EQ(drain(capture), std::vector<std::string>{"toggle"});
    set_scan_capture_forwarding(false);
  }
}

// Every key forwarded down and not up is released at the host when
// forwarding goes off: the other keys first, then the modifiers, each in the
// order they were pressed.
TEST_F(CaptureTest, ForwardingOffReleasesHeldKeysInPressOrder) {
  MacOsScanCapture capture(false);
  EXPECT_FALSE(set_scan_capture_forwarding(true));
  EXPECT_TRUE(scan_capture_forwarding());
  feed({{0ms, {kFlags, 55, 0x100008}}, {0ms, {kFlags, 60, 0x12000C}}, {0ms, {kDown, 0, 0x12000C}},
        {0ms, {kDown, 11, 0x12000C}}, {0ms, {kDown, 8, 0x12000C}}, {0ms, {kUp, 11, 0x12000C}}});
  EXPECT_EQ(drain(capture), (std::vector<std::string>{"5B down 8", "36 down 9", "1E down 9", "30 down 9", "2E down 9",
                                                      "30 up 9"}));
  EXPECT_FALSE(scan_capture_settled());

  EXPECT_TRUE(set_scan_capture_forwarding(false));
  EXPECT_EQ(drain(capture), (std::vector<std::string>{"1E up 0", "2E up 0", "5B up 0", "36 up 0"}));
  EXPECT_TRUE(scan_capture_settled()) << "a tap that hands keys back has nothing more to report";
  EXPECT_FALSE(set_scan_capture_forwarding(false));
  EXPECT_EQ(drain(capture), std::vector<std::string>{});
  // With forwarding off the keys stay local.
  EXPECT_EQ(feed({{0ms, {kDown, 0, 0}}}), std::vector<Verdict>{Verdict::Pass});
  // The tap was told each change (the first report is the state at install time).
  EXPECT_EQ(backend_.forwarding_calls(), (std::vector<bool>{false, true, false}));
}

KeyEvent taken(std::uint32_t type, std::uint16_t key, std::uint64_t flags = 0) {
  return KeyEvent{type, key, flags, true};
}

// A tap that holds the whole keyboard while forwarding is on (an X11 grab)
// may deliver keys it took before a change to off reached it. Nothing else
// gets them, so they go to the host, and the keys held there are released
// once the tap has given the keyboard back, after the last of them.
TEST_F(CaptureTest, KeysAGrabTookBeforeForwardingWentOffReachTheHostThenTheReleases) {
  MacOsScanCapture capture(false);
  set_scan_capture_forwarding(true);
  feed({{0ms, taken(kFlags, 59, 0x40001)}, {0ms, taken(kDown, 0, 0x40001)}});
  EXPECT_EQ(drain(capture), (std::vector<std::string>{"1D down 2", "1E down 2"}));

  set_scan_capture_forwarding(false);
  EXPECT_EQ(drain(capture), std::vector<std::string>{}) << "the tap has keys still to deliver";
  EXPECT_FALSE(scan_capture_settled());
  EXPECT_EQ(feed({{0ms, taken(kDown, 11, 0x40001)}, {0ms, taken(kUp, 0, 0x40001)}}),
            (std::vector<Verdict>{Verdict::Swallow, Verdict::Swallow}));
  EXPECT_EQ(drain(capture), (std::vector<std::string>{"30 down 2", "1E up 2"}));

  EXPECT_EQ(feed({{0ms, {kt::kTypeKeyboardGivenBack, 0, 0}}}), std::vector<Verdict>{Verdict::Pass});
  EXPECT_EQ(drain(capture), (std::vector<std::string>{"30 up 0", "1D up 0"}));
  EXPECT_TRUE(scan_capture_settled());
  // The keyboard is the desktop's again.
  EXPECT_EQ(feed({{0ms, {kDown, 0, 0}}}), std::vector<Verdict>{Verdict::Pass});
  EXPECT_EQ(drain(capture), std::vector<std::string>{});
}

// The keyboard given back for a moment while forwarding went off and on
// again: keys let go meanwhile went to the desktop, so none stays held at
// the host.
TEST_F(CaptureTest, AKeyboardGivenBackReleasesTheHeldKeysAlsoWhenForwardingIsOnAgain) {
  MacOsScanCapture capture(false);
  set_scan_capture_forwarding(true);
  feed({{0ms, taken(kDown, 0)}});
  set_scan_capture_forwarding(false);
  set_scan_capture_forwarding(true);
  feed({{0ms, {kt::kTypeKeyboardGivenBack, 0, 0}}, {0ms, taken(kDown, 11)}});
  EXPECT_EQ(drain(capture), (std::vector<std::string>{"1E down 0", "1E up 0", "30 down 0"}));
}

// A tap that stops while keys are held (switched off by the system, or the
// capture released) leaves none of them down at the host.
TEST_F(CaptureTest, ATapThatStopsReleasesTheHeldKeys) {
  {
    MacOsScanCapture capture(false);
    set_scan_capture_forwarding(true);
    feed({{0ms, {kFlags, 56, 0x20002}}, {0ms, {kDown, 0, 0x20002}}});
    backend_.disable();
    ASSERT_TRUE(backend_.wait_idle());
    for (int i = 0; i < 10000 && capture.installed(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(capture.installed());
    (void)backend_.take_records();  // the notice of the switch-off
    EXPECT_EQ(drain(capture), (std::vector<std::string>{"2A down 1", "1E down 1", "1E up 0", "2A up 0"}));
  }
  {
    MacOsScanCapture capture(false);
    set_scan_capture_forwarding(true);
    feed({{0ms, taken(kDown, 0)}});
    MacOsScanCapture next(false);  // releases the first capture's tap
    EXPECT_EQ(drain(capture), (std::vector<std::string>{"1E down 0", "1E up 0"}));
  }
}

TEST_F(CaptureTest, TapIsCreatedForKeyAndFlagsEvents) {
  MacOsScanCapture capture(true);
  EXPECT_EQ(backend_.last_mask(), kCaptureEventMask);
  EXPECT_EQ(kCaptureEventMask, kt::mask_bit(kDown) | kt::mask_bit(kUp) | kt::mask_bit(kFlags));
  EXPECT_TRUE(scan_capture_installed());
}

TEST_F(CaptureTest, RefusedOrUnattachableTapIsNotInstalled) {
  for (bool refuse : {true, false}) {
    backend_.refuse_create(refuse);
    backend_.fail_attach(!refuse);
    MacOsScanCapture capture(true);
    EXPECT_FALSE(capture.installed());
    set_scan_capture_forwarding(true);
    // The channel stays open and delivers nothing.
    EXPECT_EQ(capture.recv_timeout(1ms).status, RecvStatus::Timeout);
    set_scan_capture_forwarding(false);
  }
}

// The log names the backend that captures, never a tap of another system.
TEST_F(CaptureTest, LogNamesTheTapThatRuns) {
  const std::string name = "lumaphore_input::capture::macos";
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto logger = spdlog::get(name);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, sink);
    spdlog::register_logger(logger);
  } else {
    logger->sinks().push_back(sink);
  }
  logger->set_level(spdlog::level::info);
  { MacOsScanCapture installed(false); }
  backend_.refuse_create(true);
  { MacOsScanCapture refused(false); }
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  std::vector<std::string> lines;
  for (const auto& m : sink->last_raw()) lines.emplace_back(m.payload.begin(), m.payload.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "keyboard capture: fake key tap installed"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "keyboard capture: fake key tap failed \u2014 the fake refuses the tap"),
            lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.find("CGEventTap"), std::string::npos) << l;
  EXPECT_EQ(platform::keytap::system_backend().name(), "X11 keyboard grab");
}

TEST_F(CaptureTest, ReleaseStopsTheTapAndClosesTheChannel) {
  {
    MacOsScanCapture capture(false);
    ASSERT_TRUE(backend_.wait_running());
    EXPECT_TRUE(scan_capture_installed());
  }
  EXPECT_FALSE(scan_capture_installed());
  EXPECT_EQ(backend_.destroyed(), 1);
}

TEST_F(CaptureTest, TapDisabledBySystemIsNoLongerInstalled) {
  MacOsScanCapture capture(false);
  ASSERT_TRUE(capture.installed());
  backend_.disable();
  ASSERT_TRUE(backend_.wait_idle());
  for (int i = 0; i < 10000 && capture.installed(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(capture.installed());
  EXPECT_EQ(capture.recv_timeout(1ms).status, RecvStatus::Timeout);
}

TEST_F(CaptureTest, NewCaptureReplacesTheOldOneAndOldReleaseLeavesItAlone) {
  auto first = std::make_unique<MacOsScanCapture>(false);
  auto second = std::make_unique<MacOsScanCapture>(false);
  EXPECT_EQ(backend_.destroyed(), 1);  // the first tap was released before the second was made
  EXPECT_EQ(first->recv_timeout(1ms).status, RecvStatus::Disconnected);
  first.reset();
  EXPECT_TRUE(scan_capture_installed());
  set_scan_capture_forwarding(true);
  feed({{0ms, {kDown, 0, 0}}});
  EXPECT_EQ(drain(*second), std::vector<std::string>{"1E down 0"});
  second.reset();
  EXPECT_FALSE(scan_capture_installed());
}

TEST_F(CaptureTest, ImeCaptureEmitsOnlyToggles) {
  MacOsImeCapture capture(false);
  ASSERT_TRUE(backend_.wait_running());
  EXPECT_EQ(backend_.last_mask(), kImeCaptureEventMask);
  std::vector<Verdict> verdicts;
  for (KeyEvent e : {KeyEvent{kDown, 49, 0x40000}, KeyEvent{kUp, 49, 0x40000}, KeyEvent{kDown, 0, 0},
                     KeyEvent{kDown, 49, 0}}) {
    backend_.push(e);
    ASSERT_TRUE(backend_.wait_idle());
    for (auto& r : backend_.take_records()) verdicts.push_back(r.verdict);
  }
  EXPECT_EQ(verdicts, (std::vector<Verdict>{Verdict::Swallow, Verdict::Swallow, Verdict::Pass, Verdict::Pass}));
  EXPECT_EQ(drain(capture), std::vector<std::string>{"toggle"});
  EXPECT_FALSE(tap_should_stop());
}

TEST_F(CaptureTest, ImeCaptureCanBeMadeAgainAfterARelease) {
  { MacOsImeCapture first(false); }
  MacOsImeCapture second(false);
  ASSERT_TRUE(backend_.wait_running());
  backend_.push(KeyEvent{kDown, 49, 0x100000});
  ASSERT_TRUE(backend_.wait_idle());
  EXPECT_EQ(drain(second), std::vector<std::string>{"toggle"});
}

}  // namespace
}  // namespace lumaphore::input
