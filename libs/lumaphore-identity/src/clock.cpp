/*
 * Provides the real Clock: steady time for measuring intervals, system time in whole seconds for
 * comparing with timestamps, and a sleep that blocks the calling thread.
 */
#include <thread>

#include "lumaphore/identity/clock.hpp"

namespace lumaphore::identity {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  int64_t unix_seconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Created on first use, which C++ makes thread-safe, and shared by all callers.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace lumaphore::identity
