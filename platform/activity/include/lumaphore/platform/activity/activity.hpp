#pragma once

// A declared activity of the process: while it runs, the system should not
// throttle the process (timer coalescing, idle sleep of the application).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumaphore::platform::activity {

// User-initiated and latency-critical, as one option mask.
inline constexpr std::uint64_t kUserInitiatedLatencyCritical = 0xFF00FFFFFFULL;

using ActivityToken = std::uint64_t;

class ProcessActivity {
 public:
  virtual ~ProcessActivity() = default;
  // Begins an activity; the token ends it.
  virtual ActivityToken begin(std::uint64_t options, std::string_view reason) = 0;
  virtual void end(ActivityToken token) = 0;
};

// Linux: there is nothing to ask the system for; the activity is written to
// `log` when it begins and when it ends.
std::unique_ptr<ProcessActivity> make_logging_activity(std::function<void(std::string_view)> log);

// Records every begin and end.
class FakeProcessActivity final : public ProcessActivity {
 public:
  struct Begun {
    std::uint64_t options;
    std::string reason;
    ActivityToken token;
  };
  ActivityToken begin(std::uint64_t options, std::string_view reason) override;
  void end(ActivityToken token) override;
  std::vector<Begun> begun() const;
  std::vector<ActivityToken> ended() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Begun> begun_;
  std::vector<ActivityToken> ended_;
  ActivityToken next_ = 1;
};

}  // namespace lumaphore::platform::activity
