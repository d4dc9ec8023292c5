#pragma once

// Time on the user interface's event loop: a steady clock, one-shot and
// periodic timers, microtasks and delays. The real scheduler runs on Qt's
// event loop; FakeScheduler (fake_scheduler.hpp) is advanced by hand in tests.

#include <chrono>
#include <functional>
#include <memory>

#include "lumaphore/toolkit/future.hpp"

namespace lumaphore::toolkit {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process's steady clock.
Clock& steady_clock();

namespace detail {
struct TimerEntry {
  std::shared_ptr<std::function<void()>> callback;
  Duration period{};
  bool periodic = false;
  bool active = true;
  std::function<void()> on_cancel;  // set by the scheduler that owns the entry

  void cancel() {
    if (!active) return;
    active = false;
    auto drop = std::move(callback);
    callback.reset();
    if (on_cancel) {
      auto hook = std::move(on_cancel);
      on_cancel = nullptr;
      hook();
    }
  }
};
}  // namespace detail

// A running timer. Destroying the handle cancels the timer, so a timer held
// as a member stops with its owner. A default-made handle holds no timer.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // True until a one-shot timer fired or the timer was cancelled.
  bool is_active() const { return entry_ && entry_->active; }
  void cancel() {
    if (entry_) entry_->cancel();
    entry_.reset();
  }

 private:
  std::shared_ptr<detail::TimerEntry> entry_;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  virtual const Clock& clock() const = 0;
  TimePoint now() const { return clock().now(); }

  // Runs `callback` once after `delay`.
  Timer one_shot(Duration delay, std::function<void()> callback) {
    return Timer(schedule(delay, false, std::move(callback)));
  }
  // Runs `callback` every `period` until the timer is cancelled.
  Timer periodic(Duration period, std::function<void()> callback) {
    return Timer(schedule(period, true, std::move(callback)));
  }
  // A future that completes after `delay`. The wait is dropped (and a
  // coroutine awaiting it ends) when the scheduler goes away first.
  Future<void> delay(Duration delay);

  // Runs `callback` after the current event, before later timers.
  virtual void microtask(std::function<void()> callback) = 0;
  // Like microtask, but may be called from any thread.
  virtual void post(std::function<void()> callback) = 0;

 protected:
  virtual std::shared_ptr<detail::TimerEntry> schedule(Duration delay, bool periodic,
                                                       std::function<void()> callback) = 0;
};

// The scheduler of Qt's event loop on the thread that creates it (the GUI
// thread). Needs a QCoreApplication.
std::unique_ptr<Scheduler> make_qt_scheduler();

}  // namespace lumaphore::toolkit
