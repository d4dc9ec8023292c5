#pragma once

// Hand-driven time for tests: nothing happens until the test advances it.

#include <deque>
#include <mutex>
#include <vector>

#include "lumaphore/toolkit/scheduler.hpp"

namespace lumaphore::toolkit {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  TimePoint now() const override { return now_; }
  void set(TimePoint t) { now_ = t; }
  void advance(Duration d) { now_ += d; }

 private:
  TimePoint now_;
};

class FakeScheduler : public Scheduler {
 public:
  FakeScheduler() = default;
  ~FakeScheduler() override;

  const Clock& clock() const override { return clock_; }
  FakeClock& fake_clock() { return clock_; }

  void microtask(std::function<void()> callback) override;
  // From any thread: queued with the microtasks, run on the test's thread.
  void post(std::function<void()> callback) override;

  // Moves time forward by `d`, firing every timer that falls due on the way in
  // time order (the clock reads each timer's due time while it runs) and
  // running the microtasks after each.
  void advance(Duration d);
  // Runs queued microtasks (and those they queue) until none are left.
  void run_microtasks();
  // Active timers (one-shot and periodic).
  std::size_t pending_timers() const;

 protected:
  std::shared_ptr<detail::TimerEntry> schedule(Duration delay, bool periodic,
                                               std::function<void()> callback) override;

 private:
  struct Scheduled {
    std::shared_ptr<detail::TimerEntry> entry;
    TimePoint due;
    std::uint64_t order;
  };
  FakeClock clock_;
  std::vector<Scheduled> timers_;
  std::mutex microtasks_mutex_;  // post comes from any thread
  std::deque<std::function<void()>> microtasks_;
  std::uint64_t next_order_ = 0;
};

}  // namespace lumaphore::toolkit
