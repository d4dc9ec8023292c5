#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lumaphore/platform/keytap/fake.hpp"
#include "lumaphore/platform/keytap/grab_rules.hpp"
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
      case GapStep::FocusIn: gap.set_open(true); break;
      case GapStep::FocusOut: gap.set_open(false); break;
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
  gap.set_open(true);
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

// The grab's rules against a stand-in X server: the rules' actions are
// carried out at once (a take fails while another client holds the
// keyboard), and another client's grab takes effect only while the tap
// holds none. After each step: who holds the keyboard ("held": the tap,
// "other's", "free"), whether the watched window's keys are the host's
// (" keys"), whether a take failed in the step (" tried"), and whether a
// key the window got before the tap acted was dropped (" lost").
enum class Step {
  FwdOn, FwdOff, SaverOn, SaverOff, SaverBlink, Idle, Lock, LockOver, Grace,
  OtherGrabs,        // another client grabs the keyboard (seen when it succeeds)
  OtherLetsGo,       // ... and lets go (seen)
  OtherLetsGoUnseen, // ... and lets go where the tap does not see it
  UngrabUnseenStart, // the end of a grab whose start the tap did not see
  TakenAway, Watch, NoWindow, FocusIn, FocusOut, WindowKey, Click, Pointer, LocalInput,
  TwoKeys,           // two keys typed into the window before the tap acts
};

std::string after_steps(const std::vector<std::pair<Step, std::string>>& steps) {
  using E = GrabRules::Event;
  GrabRules rules;
  bool other = false;  // another client holds the keyboard
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [step, expected] = steps[i];
    bool tried = false;
    bool lost = false;
    const auto carry_out = [&] {
      switch (rules.action()) {
        case GrabRules::Action::Take:
          tried = other;
          rules.on(other ? E::GrabFailed : E::GrabTaken);
          break;
        case GrabRules::Action::GiveBack: rules.on(E::GrabGivenBack); break;
        case GrabRules::Action::Keep: break;
      }
    };
    switch (step) {
      case Step::FwdOn: rules.on(E::ForwardingOn); break;
      case Step::FwdOff: rules.on(E::ForwardingOff); break;
      case Step::SaverOn: rules.on(E::SaverOn); break;
      case Step::SaverOff: rules.on(E::SaverOff); break;
      case Step::SaverBlink:  // on and off before the tap acts
        rules.on(E::SaverOn);
        rules.on(E::SaverOff);
        break;
      case Step::Idle: rules.on(E::IdleLimit); break;
      case Step::Lock: rules.on(E::LockRequested); break;
      case Step::LockOver: rules.on(E::LockOver); break;
      case Step::Grace: rules.on(E::LockGraceOver); break;
      case Step::OtherGrabs:
        if (!rules.grabbed()) {
          other = true;
          rules.on(E::OtherGrabStarted);
        }
        break;
      case Step::OtherLetsGo:
        if (other) rules.on(E::OtherGrabEnded);
        other = false;
        break;
      case Step::OtherLetsGoUnseen: other = false; break;
      case Step::UngrabUnseenStart: rules.on(E::OtherGrabEnded); break;
      case Step::TakenAway: rules.on(E::GrabTakenAway); break;
      case Step::Watch: rules.on(E::WindowWatched); break;
      case Step::NoWindow: rules.on(E::NoWindowWatched); break;
      case Step::FocusIn: rules.on(E::WindowFocusIn); break;
      case Step::FocusOut: rules.on(E::WindowFocusOut); break;
      case Step::WindowKey: rules.on(E::WindowKey); break;
      case Step::Click: rules.on(E::WindowClick); break;
      case Step::Pointer: rules.on(E::PointerOverWindow); break;
      case Step::LocalInput: rules.on(E::LocalInput); break;
      case Step::TwoKeys:
        lost = !rules.window_keys_are_hosts();
        rules.on(E::WindowKey);
        lost = lost || !rules.window_keys_are_hosts();
        rules.on(E::WindowKey);
        break;
    }
    carry_out();
    std::string now = rules.grabbed() ? "held" : other ? "other's" : "free";
    if (rules.window_keys_are_hosts()) now += " keys";
    if (tried) now += " tried";
    if (lost) now += " lost";
    if (now != expected) out += "step " + std::to_string(i) + ": " + now + "; ";
  }
  return out;
}

TEST(GrabRules, WhenTheKeyboardIsHeldGivenBackOrWaitedFor) {
  using S = Step;
  using Steps = std::vector<std::pair<Step, std::string>>;
  // Forwarding on with a window watched: the keyboard is held.
  const Steps on = {{S::Watch, "free"}, {S::FwdOn, "held"}};
  const auto with = [](Steps first, const Steps& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  struct Case {
    const char* what;
    Steps steps;
  };
  const Case cases[] = {
      // Another client holds the keyboard when the tap would take it.
      {"grab failed, then the other grab ends: taken",
       {{S::Watch, "free"}, {S::OtherGrabs, "other's"}, {S::FwdOn, "other's keys tried"}, {S::OtherLetsGo, "held"}}},
      {"grab failed, then a key typed into the window: taken",
       {{S::Watch, "free"}, {S::OtherGrabs, "other's"}, {S::FwdOn, "other's keys tried"},
        {S::OtherLetsGoUnseen, "free keys"}, {S::WindowKey, "held"}}},
      {"grab failed, then a click into the window: taken",
       {{S::OtherGrabs, "other's"}, {S::FwdOn, "other's tried"}, {S::Watch, "other's keys"},
        {S::OtherLetsGoUnseen, "free keys"}, {S::Click, "held"}}},
      {"grab failed, then the focus back: taken",
       {{S::Watch, "free"}, {S::OtherGrabs, "other's"}, {S::FwdOn, "other's keys tried"},
        {S::OtherLetsGoUnseen, "free keys"}, {S::FocusIn, "held"}}},
      {"grab failed: a use while the other still holds tries again, a pointer move does not",
       {{S::Watch, "free"}, {S::OtherGrabs, "other's"}, {S::FwdOn, "other's keys tried"},
        {S::Pointer, "other's keys"}, {S::Click, "other's keys tried"}, {S::FwdOff, "other's"},
        {S::FwdOn, "other's keys tried"}, {S::OtherLetsGo, "held"}}},
      {"the grab taken away: waits for the window's use",
       with(on, {{S::TakenAway, "free keys"}, {S::Pointer, "free keys"}, {S::WindowKey, "held"}})},
      {"the grab taken away, no window: the next local key", {{S::NoWindow, "free"}, {S::FwdOn, "held"},
                                                              {S::TakenAway, "free"}, {S::LocalInput, "held"}}},
      // No local input for the idle limit.
      {"idle hold, pointer moved over the window: taken",
       with(on, {{S::Idle, "free keys"}, {S::Pointer, "held"}})},
      {"idle hold, a key typed into the window: taken", with(on, {{S::Idle, "free keys"}, {S::WindowKey, "held"}})},
      {"idle hold, keys typed before the tap takes the keyboard: all the host's",
       with(on, {{S::Idle, "free keys"}, {S::TwoKeys, "held"}})},
      {"grab failed, keys typed as the other lets go: all the host's",
       {{S::Watch, "free"}, {S::OtherGrabs, "other's"}, {S::FwdOn, "other's keys tried"},
        {S::OtherLetsGoUnseen, "free keys"}, {S::TwoKeys, "held"}}},
      {"saver on then off, keys typed: all the host's",
       with(on, {{S::SaverOn, "free"}, {S::SaverOff, "free keys"}, {S::TwoKeys, "held"}})},
      {"idle hold, the focus back or a click: taken",
       with(on, {{S::Idle, "free keys"}, {S::FocusIn, "held"}, {S::Idle, "free keys"}, {S::Click, "held"}})},
      {"idle hold, another client's grab ends: taken",
       with(on, {{S::Idle, "free keys"}, {S::OtherGrabs, "other's keys"}, {S::OtherLetsGo, "held"}})},
      {"idle hold, a locker still holds the keyboard at the use: the tap waits",
       with(on, {{S::Idle, "free keys"}, {S::OtherGrabs, "other's keys"}, {S::Click, "other's keys tried"},
                 {S::Pointer, "other's keys"}, {S::OtherLetsGo, "held"}})},
      {"idle hold, no window: any local key or click",
       {{S::NoWindow, "free"}, {S::FwdOn, "held"}, {S::Idle, "free"}, {S::LocalInput, "held"}}},
      {"idle while the keyboard is free changes nothing", {{S::Watch, "free"}, {S::Idle, "free"}, {S::FwdOn, "held"}}},
      // The screen saver.
      {"saver on, a key typed into the window: held back until it is off",
       with(on, {{S::SaverOn, "free"}, {S::WindowKey, "free"}, {S::Click, "free"}, {S::Pointer, "free"},
                 {S::SaverOff, "free keys"}, {S::WindowKey, "held"}})},
      {"saver on, the focus back: its keys are held for the host, taken at a use once it is off",
       with(on, {{S::SaverOn, "free"}, {S::FocusIn, "free keys"}, {S::SaverOff, "free keys"}, {S::Pointer, "held"}})},
      {"saver on and off before the grab was given back: nothing changed hands",
       with(on, {{S::SaverBlink, "held"}, {S::FwdOff, "free"}, {S::FwdOn, "held"}})},
      {"saver on, no window to watch: taken again as it goes off",
       {{S::NoWindow, "free"}, {S::FwdOn, "held"}, {S::SaverOn, "free"}, {S::SaverOff, "held"}}},
      {"saver cycling while on changes nothing",
       with(on, {{S::SaverOn, "free"}, {S::SaverOn, "free"}, {S::SaverOff, "free keys"}, {S::Click, "held"}})},
      {"forwarding switched on while the saver is on: held back",
       with(on, {{S::SaverOn, "free"}, {S::FwdOff, "free"}, {S::FwdOn, "free"}, {S::SaverOff, "free keys"},
                 {S::FwdOn, "held"}})},
      // logind asked for a lock or a sleep.
      {"lock pending: no key, click, pointer move or focus takes the keyboard",
       with(on, {{S::Lock, "free"}, {S::WindowKey, "free"}, {S::Click, "free"}, {S::Pointer, "free"},
                 {S::FocusIn, "free"}, {S::FwdOn, "free"}})},
      {"lock pending, no window: no local input takes the keyboard",
       {{S::NoWindow, "free"}, {S::FwdOn, "held"}, {S::Lock, "free"}, {S::LocalInput, "free"}}},
      {"lock pending, the locker's grab seen then ended: taken",
       with(on, {{S::Lock, "free"}, {S::OtherGrabs, "other's"}, {S::Click, "other's"}, {S::OtherLetsGo, "held"}})},
      {"lock pending, the grace passes while the locker holds: the lock stays",
       with(on, {{S::Lock, "free"}, {S::OtherGrabs, "other's"}, {S::Grace, "other's"}, {S::OtherLetsGoUnseen, "free"},
                 {S::WindowKey, "free"}, {S::LockOver, "free keys"}, {S::WindowKey, "held"}})},
      {"lock pending, an ungrab whose grab began before: the lock stays",
       with(on, {{S::Lock, "free"}, {S::UngrabUnseenStart, "free"}, {S::WindowKey, "free"}})},
      {"lock pending, the grace passed with no grab seen: taken at the next use",
       with(on, {{S::Lock, "free"}, {S::Grace, "free keys"}, {S::WindowKey, "held"}})},
      {"lock then unlock: taken at the next use",
       with(on, {{S::Lock, "free"}, {S::LockOver, "free keys"}, {S::Pointer, "held"}})},
      {"lock asked again during the lock: a grab seen before no longer counts",
       with(on, {{S::Lock, "free"}, {S::OtherGrabs, "other's"}, {S::OtherLetsGoUnseen, "free"}, {S::Lock, "free"},
                 {S::Grace, "free keys"}, {S::Click, "held"}})},
      {"forwarding off, Lock arrives, forwarding on: held back",
       with(on, {{S::FwdOff, "free"}, {S::Lock, "free"}, {S::FocusIn, "free"}, {S::FwdOn, "free"},
                 {S::Grace, "free keys"}, {S::WindowKey, "held"}})},
      {"lock and the screen saver: held back until both are over",
       with(on, {{S::Lock, "free"}, {S::SaverOn, "free"}, {S::LockOver, "free"}, {S::Click, "free"},
                 {S::SaverOff, "free keys"}, {S::Click, "held"}})},
      // Forwarding and the focus gap.
      {"held back, then forwarding off: the window's keys are the desktop's",
       with(on, {{S::Idle, "free keys"}, {S::FwdOff, "free"}, {S::TwoKeys, "free lost"}, {S::FwdOn, "held"}})},
      {"held back, then the focus to the pointer (PointerRoot): keys typed over the window are the host's",
       with(on, {{S::Idle, "free keys"}, {S::FocusOut, "free keys"}, {S::WindowKey, "held"}})},
      {"forwarding off: the window's keys are the desktop's until its focus comes back",
       with(on, {{S::FwdOff, "free"}, {S::WindowKey, "free"}, {S::FocusIn, "free keys"}, {S::FocusOut, "free"},
                 {S::FocusIn, "free keys"}, {S::FwdOn, "held"}})},
      {"a new window watched: the old one's focus says nothing",
       with(on, {{S::FwdOff, "free"}, {S::FocusIn, "free keys"}, {S::Watch, "free"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(after_steps(c.steps), "");
  }
}

// What the tap watches while it waits, and how hard it tries.
TEST(GrabRules, WhatTheTapWatchesAndHowOftenItTries) {
  using E = GrabRules::Event;
  struct Case {
    const char* what;
    std::vector<E> events;
    bool waiting_for_use, pointer_counts, retry_take, grace_running;
  };
  const Case cases[] = {
      {"held", {E::WindowWatched, E::ForwardingOn, E::GrabTaken}, false, false, true, false},
      {"idle hold", {E::WindowWatched, E::ForwardingOn, E::GrabTaken, E::IdleLimit, E::GrabGivenBack}, true, true,
       false, false},
      {"idle hold, no window", {E::ForwardingOn, E::GrabTaken, E::IdleLimit, E::GrabGivenBack}, true, false, false,
       false},
      {"another client holds the keyboard", {E::WindowWatched, E::ForwardingOn, E::GrabFailed}, true, false, false,
       false},
      {"forwarding off after a failure", {E::WindowWatched, E::ForwardingOn, E::GrabFailed, E::ForwardingOff}, false,
       false, false, false},
      {"lock pending", {E::ForwardingOn, E::GrabTaken, E::LockRequested, E::GrabGivenBack}, false, false, false,
       true},
      {"lock pending, the locker's grab seen",
       {E::ForwardingOn, E::GrabTaken, E::LockRequested, E::GrabGivenBack, E::OtherGrabStarted}, false, false, false,
       false},
      {"saver on", {E::ForwardingOn, E::GrabTaken, E::SaverOn, E::GrabGivenBack}, false, false, false, false},
      {"forwarding off and on again: a fresh take",
       {E::ForwardingOn, E::GrabTaken, E::ForwardingOff, E::GrabGivenBack, E::ForwardingOn}, false, false, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrabRules rules;
    for (E e : c.events) rules.on(e);
    EXPECT_EQ(rules.waiting_for_use(), c.waiting_for_use);
    EXPECT_EQ(rules.pointer_counts(), c.pointer_counts);
    EXPECT_EQ(rules.retry_take(), c.retry_take);
    EXPECT_EQ(rules.grace_running(), c.grace_running);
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
