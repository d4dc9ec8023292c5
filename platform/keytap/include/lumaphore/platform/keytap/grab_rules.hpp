#pragma once

// When the X11 keytap holds the keyboard and when it leaves it to the
// desktop, as one state machine. The tap turns what it sees (X events,
// logind's requests, its own timers) into the events below and carries out
// the action the rules answer; the rules make no X call and read no clock.
//
// The keyboard is held while forwarding is on and nothing holds it back:
//
// - The screen saver is on, or the user is away: no local input for the idle
//   limit, the screen saver was on, a lock was asked for. Given back so that
//   a screen locker can take the keyboard, it is taken again at the window's
//   next use once the screen saver is off and no lock is pending: a key or a
//   click into the window, its focus back, the end of another client's grab,
//   forwarding switched on, or the pointer moving over the window.
// - logind asked for a lock (or a sleep): until the lock is over, no key,
//   click or pointer move takes the keyboard back, so that the locker that
//   the same request starts finds it free. The lock is over when another
//   client's grab (the locker's) was seen and has ended, when logind says so
//   (Unlock, the end of the sleep, the session's locked hint cleared), or
//   when the grace has passed without another client's grab seen.
// - Taking the keyboard failed, or the grab was taken from the tap: another
//   client holds the keyboard (a menu, a password prompt, a locker). The tap
//   waits for the window's next use as above, the pointer aside: a pointer
//   move would only fail again.
//
// Keys the watched window gets are the host's (held, then delivered first
// once the grab is in effect) from its focus coming back until it loses it
// or the grab is given back (the focus gap), and from the moment the
// keyboard is held back, forwarding on, for the user's return or another
// client, the screen saver off, until the grab is taken again or forwarding
// is switched off: whatever the focus mode, such a key is the user's and
// takes the keyboard again. While a lock is pending they are not.

#include <cstdint>

namespace lumaphore::platform::keytap {

class GrabRules {
 public:
  enum class Event : std::uint8_t {
    ForwardingOn,      // forwarding was switched on: the window is used
    ForwardingOff,
    SaverOn,           // the X screen saver came on
    SaverOff,
    IdleLimit,         // no local input for the idle limit while the grab is held
    LockRequested,     // logind: the session is to lock, or the system to sleep
    LockOver,          // logind: unlocked, woken up, or the locked hint cleared
    LockGraceOver,     // the grace after the last request has passed
    OtherGrabStarted,  // another client's keyboard grab took effect
    OtherGrabEnded,    // another client's keyboard grab ended
    GrabTaken,         // the tap's grab is in effect
    GrabFailed,        // the tap could not take the keyboard
    GrabTakenAway,     // the tap's grab ended without the tap giving it back
    GrabGivenBack,     // the tap gave the keyboard back
    WindowWatched,     // a new window is watched (the focus window)
    NoWindowWatched,   // no window is watched (the focus None or PointerRoot)
    WindowFocusIn,     // the watched window got the focus
    WindowFocusOut,    // the watched window lost the focus
    WindowKey,         // a key reached the watched window
    WindowClick,       // a local click with the pointer over the watched window
    PointerOverWindow, // the pointer moved, and is over the watched window
    LocalInput,        // a local key or click, with no window watched
  };
  // Keep: nothing to do (the keyboard stays held, or stays the desktop's).
  enum class Action : std::uint8_t { Keep, Take, GiveBack };

  // Applies `event`; returns action().
  Action on(Event event);
  // What the tap is to do now to follow the rules.
  Action action() const;

  bool grabbed() const { return grabbed_; }
  bool forwarding() const { return forwarding_; }
  // Keys the watched window gets now are the host's (see above).
  bool window_keys_are_hosts() const;
  // A take may retry for a moment while another client holds the keyboard
  // (an open menu): not when the keyboard was given back or held back since
  // the last grab, since a locker may hold it then.
  bool retry_take() const { return !after_hold_; }
  // Held back for a use that the tap must watch for: local keys and clicks.
  bool waiting_for_use() const;
  // ... and pointer moves over the window count as one.
  bool pointer_counts() const;
  bool lock_pending() const { return lock_pending_; }
  // The grace after a lock request runs: no other client's grab seen yet.
  bool grace_running() const { return lock_pending_ && !other_grab_seen_; }

 private:
  // The window was used; a pointer move counts only for the user's return.
  void used(bool pointer = false);
  bool held_back() const { return saver_on_ || away_ || busy_ || lock_pending_; }
  void close_gaps() { focus_gap_ = hold_gap_ = false; }

  bool forwarding_ = false;
  bool grabbed_ = false;
  bool watching_ = false;     // a window is watched
  bool focus_gap_ = false;    // the watched window's focus came back since the last give-back
  bool hold_gap_ = false;     // held back for a use, forwarding on, since the last grab
  bool saver_on_ = false;
  bool away_ = false;         // given back for a locker or the user's absence, no use since
  bool busy_ = false;         // another client held the keyboard, no use since
  bool lock_pending_ = false;
  bool other_grab_seen_ = false;  // since the last lock request
  bool after_hold_ = false;   // given back or held back since the last grab
};

}  // namespace lumaphore::platform::keytap
