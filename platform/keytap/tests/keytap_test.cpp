#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lumaphore/platform/keytap/fake.hpp"
#include "lumaphore/platform/keytap/x11_keys.hpp"

namespace lumaphore::platform::keytap {
namespace {

using namespace std::chrono_literals;

TEST(ModifierTracker, BuildsDeviceAndGeneralFlags) {
  struct Step {
    std::uint16_t key;
    bool pressed;
    bool changed;
    std::uint64_t flags;
  };
  const Step steps[] = {
      {kMacShift, true, true, kFlagShift | kDevLeftShift},
      {kMacRightShift, true, true, kFlagShift | kDevLeftShift | kDevRightShift},
      {kMacShift, false, true, kFlagShift | kDevRightShift},  // right Shift still holds the general flag
      {kMacShift, false, false, kFlagShift | kDevRightShift},
      {kMacRightShift, false, true, 0},
      {kMacControl, true, true, kFlagControl | kDevLeftControl},
      {kMacRightControl, true, true, kFlagControl | kDevLeftControl | kDevRightControl},
      {kMacControl, false, true, kFlagControl | kDevRightControl},
      {kMacRightControl, false, true, 0},
      {kMacCommand, true, true, kFlagCommand | kDevLeftCommand},
      {kMacRightCommand, true, true, kFlagCommand | kDevLeftCommand | kDevRightCommand},
      {kMacOption, true, true, kFlagCommand | kDevLeftCommand | kDevRightCommand | kFlagOption | kDevLeftOption},
      {kMacRightOption, true, true,
       kFlagCommand | kDevLeftCommand | kDevRightCommand | kFlagOption | kDevLeftOption | kDevRightOption},
      {kMacCommand, false, true, kFlagCommand | kDevRightCommand | kFlagOption | kDevLeftOption | kDevRightOption},
      {kMacRightCommand, false, true, kFlagOption | kDevLeftOption | kDevRightOption},
      {kMacOption, false, true, kFlagOption | kDevRightOption},
      {kMacRightOption, false, true, 0},
      // Caps Lock toggles on presses only.
      {kMacCapsLock, true, true, kFlagAlphaShift},
      {kMacCapsLock, false, false, kFlagAlphaShift},
      {kMacShift, true, true, kFlagAlphaShift | kFlagShift | kDevLeftShift},
      {kMacCapsLock, true, true, kFlagShift | kDevLeftShift},
      {0, true, false, kFlagShift | kDevLeftShift},  // not a modifier
  };
  ModifierTracker t;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "key " << s.key << (s.pressed ? " down" : " up"));
    EXPECT_EQ(t.update(s.key, s.pressed), s.changed);
    EXPECT_EQ(t.flags(), s.flags);
  }
  t.reset(true);
  EXPECT_EQ(t.flags(), kFlagAlphaShift);
}

TEST(X11Keys, ModifierKeysAndUnknownCodes) {
  EXPECT_EQ(x11_keycode_to_mac(37), kMacControl);         // left Control
  EXPECT_EQ(x11_keycode_to_mac(105), kMacRightControl);   // right Control
  EXPECT_EQ(x11_keycode_to_mac(64), kMacOption);          // left Alt
  EXPECT_EQ(x11_keycode_to_mac(108), kMacRightOption);    // right Alt
  EXPECT_EQ(x11_keycode_to_mac(133), kMacCommand);        // left Super
  EXPECT_EQ(x11_keycode_to_mac(134), kMacRightCommand);   // right Super
  EXPECT_EQ(x11_keycode_to_mac(66), kMacCapsLock);
  for (std::uint16_t k : {kMacRightCommand, kMacCommand, kMacShift, kMacCapsLock, kMacOption, kMacControl,
                          kMacRightShift, kMacRightOption, kMacRightControl, kMacFunction}) {
    EXPECT_TRUE(is_modifier_key(k)) << k;
  }
  EXPECT_FALSE(is_modifier_key(53));
  EXPECT_FALSE(is_modifier_key(64));
}

// The tap's connection as the X server orders it around a grab taken when
// the watched window has the focus back (every event from before the grab
// read before the grab counts as taken): what the tap delivers, in order.
struct GapStep {
  enum Kind { FocusIn, FocusOut, WindowKey, GrabbedKey, Grab, GiveBack } kind;
  std::uint16_t key = 0;
  bool down = true;
};

std::vector<std::string> delivered_around_the_grab(const std::vector<GapStep>& steps) {
  FocusGap gap;
  bool grabbed = false;
  std::vector<std::string> out;
  const auto deliver = [&](const KeyEvent& k) {
    out.push_back(std::to_string(k.key_code) + (k.type == kTypeKeyDown ? " down" : " up"));
  };
  for (const GapStep& step : steps) {
    const KeyEvent key{step.down ? kTypeKeyDown : kTypeKeyUp, step.key, 0, true};
    switch (step.kind) {
      case GapStep::FocusIn: gap.focus_changed(true); break;
      case GapStep::FocusOut: gap.focus_changed(false); break;
      case GapStep::WindowKey:
        EXPECT_FALSE(grabbed) << "a grabbed keyboard sends the window nothing";
        gap.window_key(key);
        break;
      case GapStep::GrabbedKey:
        EXPECT_TRUE(grabbed) << "the server gives a grab's keys only while it holds";
        deliver(key);
        break;
      case GapStep::Grab:
        grabbed = true;
        for (const KeyEvent& held : gap.grab_taken()) deliver(held);
        break;
      case GapStep::GiveBack:
        grabbed = false;
        gap.grab_given_back();
        break;
    }
  }
  return out;
}

TEST(FocusGap, EveryKeyAroundTheGrabOnceAndInTheServersOrder) {
  using S = GapStep;
  const GapStep in{S::FocusIn}, out{S::FocusOut}, grab{S::Grab}, give_back{S::GiveBack};
  const auto win = [](std::uint16_t k, bool down) { return GapStep{S::WindowKey, k, down}; };
  const auto grabbed = [](std::uint16_t k, bool down) { return GapStep{S::GrabbedKey, k, down}; };
  struct Case {
    const char* what;
    std::vector<GapStep> steps;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {"keys before the grab, then the grab's",
       {in, win(11, true), win(11, false), win(8, true), win(8, false), grab, grabbed(2, true), grabbed(2, false)},
       {"11 down", "11 up", "8 down", "8 up", "2 down", "2 up"}},
      {"a press before the grab, its release under it",
       {in, win(14, true), grab, grabbed(14, false)},
       {"14 down", "14 up"}},
      {"the focus gone again before the grab: those keys stay the desktop's",
       {in, win(11, true), win(11, false), out, grab, grabbed(2, true)},
       {"2 down"}},
      {"no focus-in seen: the window's keys are not the tap's",
       {win(11, true), grab, grabbed(2, true)},
       {"2 down"}},
      {"after the grab was given back, keys reach the desktop until the focus comes back",
       {in, grab, grabbed(2, true), grabbed(2, false), give_back, win(11, true), win(11, false), grab,
        grabbed(8, true), give_back, in, win(14, true), win(14, false), grab},
       {"2 down", "2 up", "8 down", "14 down", "14 up"}},
      {"a focus-in while keys are held keeps them",
       {in, win(11, true), in, win(11, false), grab},
       {"11 down", "11 up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(delivered_around_the_grab(c.steps), c.delivered);
  }
}

TEST(FocusGap, HoldsABoundedNumberOfKeys) {
  FocusGap gap;
  gap.focus_changed(true);
  for (std::size_t i = 0; i < FocusGap::kMaxHeld + 10; ++i) {
    gap.window_key(KeyEvent{kTypeKeyDown, static_cast<std::uint16_t>(i), 0, true});
  }
  EXPECT_EQ(gap.held(), FocusGap::kMaxHeld);
  const auto held = gap.grab_taken();
  ASSERT_EQ(held.size(), FocusGap::kMaxHeld);
  EXPECT_EQ(held.front().key_code, 0);
  EXPECT_EQ(held.back().key_code, FocusGap::kMaxHeld - 1);
  EXPECT_EQ(gap.held(), 0u);
  EXPECT_TRUE(gap.open());
}

// When the tap holds the grab back for the screen saver, and whether a
// grab that fails ends the tap or waits for the window's next use.
TEST(LockerHold, GivenBackUntilTheSaverIsOffAndTheWindowUsed) {
  struct Step {
    enum Kind { On, Off, Used, Failed, Taken } kind;
    bool grabbed = false;   // On, Off: the tap still holds the grab
    bool watching = true;   // On, Off: a window is watched
    bool answer = false;    // Off: the gap opens; Failed: the tap waits
    bool holding = false;   // after the step
  };
  using S = Step;
  // The screen saver on, or off, while the tap still holds the grab or not
  // and watches a window or not.
  const auto on = [](bool grabbed, bool watching = true) { return Step{S::On, grabbed, watching, false, true}; };
  const auto off = [](bool grabbed, bool watching, bool gap_opens, bool holding) {
    return Step{S::Off, grabbed, watching, gap_opens, holding};
  };
  const auto used = [](bool holding) { return Step{S::Used, false, true, false, holding}; };
  const auto failed = [](bool waits) { return Step{S::Failed, false, true, waits, waits}; };
  const Step taken{S::Taken};
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"on, then off: held until the window is used", {on(true), off(false, true, true, true), used(false), taken}},
      {"a use while the saver is on does not count",
       {on(true), used(true), off(false, true, true, true), used(false)}},
      {"off again before the grab was given back: nothing changed hands",
       {on(true), off(true, true, false, false), failed(false)}},
      {"a locker still holds the keyboard: the tap waits for the next use",
       {on(true), off(false, true, true, true), used(false), failed(true), used(false), taken, failed(false)}},
      {"no window to watch: taken again as the saver goes off",
       {on(true, false), off(false, false, false, false), failed(true), used(false)}},
      {"the saver cycling while on changes nothing", {on(true), on(false)}},
      {"without the saver, a grab that fails ends the tap",
       {off(true, true, false, false), used(false), failed(false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LockerHold hold;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      switch (s.kind) {
        case S::On: EXPECT_FALSE(hold.saver_changed(true, s.grabbed, s.watching)); break;
        case S::Off: EXPECT_EQ(hold.saver_changed(false, s.grabbed, s.watching), s.answer); break;
        case S::Used: hold.window_used(); break;
        case S::Failed: EXPECT_EQ(hold.grab_failed(), s.answer); break;
        case S::Taken: hold.grab_taken(); continue;
      }
      EXPECT_EQ(hold.holding(), s.holding);
    }
  }
}

// Which key events are delivered around the notices that the keyboard was
// given back (at which the host lets go of every key it has down): the
// release of a key only while the host has it down.
TEST(HostKeys, AReleaseIsDeliveredOnlyForAKeyTheHostHasDown) {
  struct Step {
    bool notice;
    KeyEvent event;
    bool delivered;
  };
  const Step notice{true, {}, true};
  const auto down = [](std::uint16_t k, bool delivered) { return Step{false, {kTypeKeyDown, k, 0, true}, delivered}; };
  const auto up = [](std::uint16_t k, bool delivered) { return Step{false, {kTypeKeyUp, k, 0, true}, delivered}; };
  const auto flags = [](std::uint16_t k, std::uint64_t f, bool delivered) {
    return Step{false, {kTypeFlagsChanged, k, f, true}, delivered};
  };
  constexpr std::uint64_t kShiftDown = kFlagShift | kDevLeftShift;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"held across the notice: its release is not delivered",
       {down(0, true), notice, up(0, false), down(0, true), up(0, true)}},
      {"released before the notice", {down(0, true), up(0, true), notice, up(0, false)}},
      {"a release whose press the host was not told of (it reached the desktop)",
       {up(0, false), down(0, true), up(0, true)}},
      {"pressed again after the notice (a repeat): its release is the new press's",
       {down(0, true), notice, down(0, true), up(0, true)}},
      {"only the keys down at the notice", {down(0, true), notice, down(11, true), up(11, true), up(0, false)}},
      {"a second notice adds the keys pressed since",
       {down(0, true), notice, down(11, true), notice, up(11, false), up(0, false)}},
      {"a modifier, down or up by its own device bit",
       {flags(kMacShift, kShiftDown, true), flags(kMacRightShift, kShiftDown | kDevRightShift, true), notice,
        flags(kMacRightShift, kShiftDown, false), flags(kMacShift, 0, false), flags(kMacShift, kShiftDown, true),
        flags(kMacShift, 0, true)}},
      {"Caps Lock is not held at the host",
       {flags(kMacCapsLock, kFlagAlphaShift, true), notice, flags(kMacCapsLock, 0, true)}},
      {"keys without a code are not tracked", {down(kUnknownMacKeyCode, true), notice, up(kUnknownMacKeyCode, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostKeys keys;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.notice) {
        keys.given_back();
      } else {
        EXPECT_EQ(keys.deliver(s.event), s.delivered) << "step " << i;
      }
    }
  }
}

TEST(FakeBackend, DeliversOnTheTapThreadAndRecords) {
  FakeBackend backend;
  std::thread::id tap_thread;
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    auto tap = backend.create(mask_bit(kTypeKeyDown), [&](KeyEvent& e) {
      tap_thread = std::this_thread::get_id();
      if (e.key_code == 1) {
        e.type = kTypeNull;
        return Verdict::Swallow;
      }
      return Verdict::Pass;
    });
    ASSERT_TRUE(tap);
    ASSERT_TRUE(tap->attach());
    tap->enable();
    while (!stop.load()) tap->run_slice(250ms);
  });
  ASSERT_TRUE(backend.wait_running());
  backend.push({{kTypeKeyDown, 0, 0}, {kTypeKeyDown, 1, 0x20000}});
  ASSERT_TRUE(backend.wait_idle());
  auto records = backend.take_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (FakeRecord{{kTypeKeyDown, 0, 0}, Verdict::Pass, {kTypeKeyDown, 0, 0}}));
  EXPECT_EQ(records[1], (FakeRecord{{kTypeKeyDown, 1, 0x20000}, Verdict::Swallow, {kTypeNull, 1, 0x20000}}));
  EXPECT_EQ(backend.last_mask(), mask_bit(kTypeKeyDown));
  stop.store(true);
  backend.push(KeyEvent{kTypeKeyDown, 2, 0});  // ends the slice
  runner.join();
  EXPECT_NE(tap_thread, std::this_thread::get_id());
  EXPECT_EQ(backend.destroyed(), 1);
  EXPECT_FALSE(backend.running());
}

TEST(FakeBackend, RefusalAndAttachFailure) {
  FakeBackend backend;
  backend.refuse_create(true);
  EXPECT_EQ(backend.create(0, [](KeyEvent&) { return Verdict::Pass; }), nullptr);
  backend.refuse_create(false);
  backend.fail_attach(true);
  auto tap = backend.create(0, [](KeyEvent&) { return Verdict::Pass; });
  ASSERT_TRUE(tap);
  EXPECT_FALSE(tap->attach());
}

}  // namespace
}  // namespace lumaphore::platform::keytap
