#pragma once

// Time as the identity client sees it: a monotonic clock for waits, the wall
// clock in whole UTC seconds for token expiry, and a sleep. Injected so tests
// of long waits run in milliseconds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lumaphore::identity {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Seconds since 1970-01-01 UTC, fractions dropped.
  virtual int64_t unix_seconds() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clocks and a real sleep.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to or when slept on; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_seconds = 1'700'000'000) : unix_(unix_seconds) {}

  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  int64_t unix_seconds() const override {
    std::lock_guard lock(mutex_);
    return unix_ + std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    elapsed_ += duration;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    elapsed_ += by;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  int64_t unix_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace lumaphore::identity
