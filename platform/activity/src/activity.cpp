/*
 * Holds two implementations of the activity interface: one reports begin and end to a log
 * callback, the other records them for later inspection. Both number their tokens upwards from 1.
 */
#include "lumaphore/platform/activity/activity.hpp"

#include <string>

namespace lumaphore::platform::activity {

namespace {

class LoggingActivity final : public ProcessActivity {
 public:
  explicit LoggingActivity(std::function<void(std::string_view)> log) : log_(std::move(log)) {}

  ActivityToken begin(std::uint64_t, std::string_view reason) override {
    const ActivityToken token = next_++;
    // An empty callback is allowed, and a token is still issued. The text is a temporary, so the
    // callback must copy it to keep it.
    if (log_) log_("process activity begun: " + std::string(reason));
    return token;
  }

  void end(ActivityToken) override {
    if (log_) log_("process activity ended");
  }

 private:
  std::function<void(std::string_view)> log_;
  ActivityToken next_ = 1;
};

}  // namespace

std::unique_ptr<ProcessActivity> make_logging_activity(std::function<void(std::string_view)> log) {
  return std::make_unique<LoggingActivity>(std::move(log));
}

ActivityToken FakeProcessActivity::begin(std::uint64_t options, std::string_view reason) {
  std::lock_guard lock(mutex_);
  const ActivityToken token = next_++;
  // The reason is copied because a string_view may not outlive the caller's text.
  begun_.push_back({options, std::string(reason), token});
  return token;
}

void FakeProcessActivity::end(ActivityToken token) {
  std::lock_guard lock(mutex_);
  // Tokens are recorded unchecked, so unknown and repeated ones also appear, in call order.
  ended_.push_back(token);
}

std::vector<FakeProcessActivity::Begun> FakeProcessActivity::begun() const {
  // Returns a copy made under the lock, so later calls do not change what the caller reads.
  std::lock_guard lock(mutex_);
  return begun_;
}

std::vector<ActivityToken> FakeProcessActivity::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace lumaphore::platform::activity
