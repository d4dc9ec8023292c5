#include "lumaphore/platform/keytap/grab_rules.hpp"

namespace lumaphore::platform::keytap {

GrabRules::Action GrabRules::on(Event event) {
  switch (event) {
    case Event::ForwardingOn:
      forwarding_ = true;
      used();
      break;
    case Event::ForwardingOff:
      forwarding_ = false;
      hold_gap_ = false;
      break;
    case Event::SaverOn:
      if (saver_on_) break;  // cycling while on
      saver_on_ = true;
      hold_gap_ = false;
      away_ = true;
      after_hold_ = true;
      break;
    case Event::SaverOff:
      if (!saver_on_) break;
      saver_on_ = false;
      if (grabbed_) {
        // Off again before the grab was given back: nothing changed hands.
        away_ = false;
        after_hold_ = false;
      } else if (!watching_) {
        // With no window to watch, nothing else would say the user is back.
        away_ = false;
      }
      break;
    case Event::IdleLimit:
      if (!grabbed_) break;
      away_ = true;
      after_hold_ = true;
      break;
    case Event::LockRequested:
      lock_pending_ = true;
      other_grab_seen_ = false;
      away_ = true;
      after_hold_ = true;
      close_gaps();
      break;
    case Event::LockOver: lock_pending_ = false; break;
    case Event::LockGraceOver:
      if (grace_running()) lock_pending_ = false;
      break;
    case Event::OtherGrabStarted:
      if (lock_pending_) other_grab_seen_ = true;
      break;
    case Event::OtherGrabEnded:
      // The locker's grab ending is the lock's end; one that began before
      // the request (or unseen) is not.
      if (lock_pending_) {
        if (!other_grab_seen_) break;
        lock_pending_ = false;
      }
      used();
      break;
    case Event::GrabTaken:
      grabbed_ = true;
      hold_gap_ = false;
      away_ = false;
      busy_ = false;
      after_hold_ = false;
      break;
    case Event::GrabFailed:
      busy_ = true;
      after_hold_ = true;
      break;
    case Event::GrabTakenAway:
      grabbed_ = false;
      busy_ = true;
      after_hold_ = true;
      close_gaps();
      break;
    case Event::GrabGivenBack:
      grabbed_ = false;
      close_gaps();
      break;
    case Event::WindowWatched:
      watching_ = true;
      close_gaps();
      break;
    case Event::NoWindowWatched:
      watching_ = false;
      close_gaps();
      break;
    case Event::WindowFocusIn:
      focus_gap_ = true;
      used();
      break;
    case Event::WindowFocusOut: close_gaps(); break;
    case Event::WindowKey:
      if (window_keys_are_hosts()) used();
      break;
    case Event::WindowClick:
    case Event::LocalInput: used(); break;
    case Event::PointerOverWindow: used(true); break;
  }
  // Held back for the user's return or another client: the window's keys
  // are the host's from now until the grab is back (the use that takes it
  // included).
  if (waiting_for_use() && watching_) hold_gap_ = true;
  return action();
}

GrabRules::Action GrabRules::action() const {
  const bool want = forwarding_ && !held_back();
  if (want == grabbed_) return Action::Keep;
  return want ? Action::Take : Action::GiveBack;
}

bool GrabRules::window_keys_are_hosts() const { return !grabbed_ && !lock_pending_ && (focus_gap_ || hold_gap_); }

bool GrabRules::waiting_for_use() const {
  return forwarding_ && !grabbed_ && (away_ || busy_) && !saver_on_ && !lock_pending_;
}

bool GrabRules::pointer_counts() const { return waiting_for_use() && away_ && !busy_ && watching_; }

void GrabRules::used(bool pointer) {
  if (saver_on_ || lock_pending_) return;
  if (pointer && busy_) return;
  away_ = false;
  busy_ = false;
}

}  // namespace lumaphore::platform::keytap
