#pragma once

// The monotonic clock of the input library's timers (debounces, pacing,
// re-checks). Tests install a ManualClock so timings run in no real time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lumaphore::input {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void sleep_for(Duration d) = 0;
  // Blocks until `deadline` or until `cancelled()` answers true after a notify_waiters().
  // Returns true when the deadline was reached.
  template <class Pred>
  bool wait_until(TimePoint deadline, Pred cancelled);
  // Wakes every wait_until so it re-checks its cancel predicate.
  void notify_waiters();

 protected:
  virtual bool wait_step(TimePoint deadline, std::unique_lock<std::mutex>& lock) = 0;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override;

 protected:
  bool wait_step(TimePoint deadline, std::unique_lock<std::mutex>& lock) override;
};

// Time moves only when told: advance() or a sleep_for() (which records its
// length and moves time on by it, so paced code runs at once).
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  std::vector<Duration> sleeps() const;
  void clear_sleeps();

 protected:
  bool wait_step(TimePoint deadline, std::unique_lock<std::mutex>& lock) override;

 private:
  std::atomic<std::int64_t> now_ns_;
  mutable std::mutex sleeps_mu_;
  std::vector<Duration> sleeps_;
};

template <class Pred>
bool Clock::wait_until(TimePoint deadline, Pred cancelled) {
  std::unique_lock lock(wait_mu_);
  for (;;) {
    if (cancelled()) return false;
    if (now() >= deadline) return true;
    wait_step(deadline, lock);
  }
}

// The clock used by the library; the steady clock unless a test set another.
Clock& input_clock();
// nullptr restores the steady clock. The clock must outlive its use.
void set_input_clock(Clock* clock);

// Wall-clock microseconds since the UNIX epoch; 0 before the epoch.
std::uint64_t timestamp_micros();

}  // namespace lumaphore::input
