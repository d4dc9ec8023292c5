/*
 * Runs callbacks under a clock that moves only when told to. Microtasks wait in a first-in,
 * first-out queue and timers in a list; advance() drains the queue, then fires the timers due by
 * its target in order of time, setting the clock to each and draining the queue after each. A
 * mutex guards the queue, while the timers and the clock have none.
 */
#include "lumaphore/toolkit/fake_scheduler.hpp"

#include <algorithm>

namespace lumaphore::toolkit {

FakeScheduler::~FakeScheduler() {
  // Dropping the callbacks abandons the waits they would have completed.
  auto timers = std::move(timers_);
  timers_.clear();
  for (auto& t : timers) t.entry->cancel();
  timers.clear();
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(microtasks_mutex_);
    // Swapped out so that the callbacks are destroyed after the lock is released; one whose
    // destruction queues a task would otherwise lock the mutex again while this thread holds it.
    tasks.swap(microtasks_);
  }
}

void FakeScheduler::microtask(std::function<void()> callback) {
  std::lock_guard lock(microtasks_mutex_);
  microtasks_.push_back(std::move(callback));
}

void FakeScheduler::post(std::function<void()> callback) { microtask(std::move(callback)); }

void FakeScheduler::run_microtasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(microtasks_mutex_);
      if (microtasks_.empty()) return;
      // Taken under the lock but run outside it, so a task may queue others. The loop runs those
      // too, and returns only once the queue is empty.
      task = std::move(microtasks_.front());
      microtasks_.pop_front();
    }
    if (task) task();
  }
}

std::size_t FakeScheduler::pending_timers() const {
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const Scheduled& s) { return s.entry->active; }));
}

std::shared_ptr<detail::TimerEntry> FakeScheduler::schedule(Duration delay, bool periodic,
                                                            std::function<void()> callback) {
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->callback = std::make_shared<std::function<void()>>(std::move(callback));
  // A periodic timer of no period would fire forever within one advance.
  entry->period = periodic ? std::max<Duration>(delay, std::chrono::milliseconds(1)) : delay;
  entry->periodic = periodic;
  timers_.push_back({entry, clock_.now() + std::max<Duration>(delay, Duration::zero()), next_order_++});
  return entry;
}

// With a periodic timer of 4 ms, advance(10 ms) from zero fires it at 4 and 8, leaves it due at 12
// and ends with the clock at 10.
void FakeScheduler::advance(Duration d) {
  const TimePoint target = clock_.now() + std::max<Duration>(d, Duration::zero());
  run_microtasks();
  for (;;) {
    std::erase_if(timers_, [](const Scheduled& s) { return !s.entry->active; });
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Scheduled& a, const Scheduled& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == timers_.end() || next->due > target) break;
    auto entry = next->entry;
    clock_.set(std::max(clock_.now(), next->due));
    auto callback = entry->callback;
    if (entry->periodic) {
      // Re-armed from its due time and before the callback runs: the callback may add timers,
      // which can invalidate `next`. The fresh order number puts it behind timers already due at
      // the same time.
      next->due += entry->period;
      next->order = next_order_++;
    } else {
      entry->active = false;
      timers_.erase(next);
    }
    if (callback && *callback) (*callback)();
    run_microtasks();
  }
  clock_.set(target);
}

}  // namespace lumaphore::toolkit
