/*
 * Keeps at most one activity token: launch stores a new one, termination ends it and empties the
 * slot.
 */
#pragma once

// The application's delegate: holds a user-initiated, latency-critical
// activity of the process from launch to termination.

#include <optional>

#include "lumaphore/platform/activity/activity.hpp"

namespace lumaphore::shell {

inline constexpr const char* kActivityReason = "Lumaphore low-latency remote desktop streaming";

class AppDelegate {
 public:
  explicit AppDelegate(platform::activity::ProcessActivity& activity) : activity_(activity) {}

  void did_finish_launching() {
    // A repeated launch ends the held activity first, since overwriting its token would leave
    // nothing to end it with.
    if (no_nap_activity_) activity_.end(*no_nap_activity_);
    no_nap_activity_ = activity_.begin(platform::activity::kUserInitiatedLatencyCritical, kActivityReason);
  }
  void will_terminate() {
    // An empty token makes a second call, or one before launch, do nothing.
    if (no_nap_activity_) {
      activity_.end(*no_nap_activity_);
      no_nap_activity_.reset();
    }
  }
  static constexpr bool should_terminate_after_last_window_closed() { return true; }

 private:
  platform::activity::ProcessActivity& activity_;
  std::optional<platform::activity::ActivityToken> no_nap_activity_;
};

}  // namespace lumaphore::shell
