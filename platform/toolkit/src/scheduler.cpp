/*
 * Runs callbacks and timers on the Qt event loop behind the Scheduler interface. A timer is a
 * TimerEntry paired with a QTimer, kept in timers_ under the entry's raw address. A timeout leads
 * to fire and on_cancel leads to remove; both look the address up first, so a late call finds
 * nothing and returns. Scheduler::delay builds a future on the same schedule call.
 */
#include "lumaphore/toolkit/scheduler.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <unordered_map>

namespace lumaphore::toolkit {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class QtScheduler : public Scheduler {
 public:
  ~QtScheduler() override {
    // The map is moved out and on_cancel cleared first, so that cancel cannot come back through
    // remove and change the map during the loop.
    auto timers = std::move(timers_);
    timers_.clear();
    for (auto& [raw, slot] : timers) {
      slot.entry->on_cancel = nullptr;
      slot.entry->cancel();
      delete slot.timer;
    }
  }

  const Clock& clock() const override { return steady_clock(); }

  void microtask(std::function<void()> callback) override { post(std::move(callback)); }

  void post(std::function<void()> callback) override {
    auto shared = std::make_shared<std::function<void()>>(std::move(callback));
    QMetaObject::invokeMethod(&context_, [shared] { (*shared)(); }, Qt::QueuedConnection);
  }

 protected:
  std::shared_ptr<detail::TimerEntry> schedule(Duration delay, bool periodic,
                                               std::function<void()> callback) override {
    auto entry = std::make_shared<detail::TimerEntry>();
    entry->callback = std::make_shared<std::function<void()>>(std::move(callback));
    entry->period = delay;
    entry->periodic = periodic;
    auto* timer = new QTimer(&context_);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!periodic);
    // Rounding up keeps a fraction of a millisecond from firing early: 1500 µs becomes 2 ms.
    // Negative delays become 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    timer->setInterval(static_cast<int>(std::clamp<long long>(ms, 0, INT32_MAX)));
    // The lambdas take the raw address because the entry owns on_cancel; a shared pointer in there
    // would keep the entry alive through itself.
    auto* raw = entry.get();
    QObject::connect(timer, &QTimer::timeout, &context_, [this, raw] { fire(raw); });
    entry->on_cancel = [this, raw] { remove(raw); };
    timers_.emplace(raw, Slot{entry, timer});
    timer->start();
    return entry;
  }

 private:
  struct Slot {
    std::shared_ptr<detail::TimerEntry> entry;
    QTimer* timer;
  };

  void fire(detail::TimerEntry* raw) {
    auto it = timers_.find(raw);
    if (it == timers_.end()) return;
    auto entry = it->second.entry;
    if (!entry->active) return;
    auto callback = entry->callback;
    // A one-shot leaves the map before its callback runs, so the callback already sees an inactive
    // timer.
    if (!entry->periodic) {
      entry->active = false;
      entry->on_cancel = nullptr;
      remove(raw);
    }
    if (callback && *callback) (*callback)();
  }

  void remove(detail::TimerEntry* raw) {
    auto it = timers_.find(raw);
    if (it == timers_.end()) return;
    it->second.timer->stop();
    // Deletion is put off because remove can run inside this timer's own timeout signal.
    it->second.timer->deleteLater();
    // Holds the entry until after the erase, so that whatever its destruction sets off finds the
    // map consistent.
    auto keep = std::move(it->second.entry);
    timers_.erase(it);
  }

  QObject context_;
  std::unordered_map<detail::TimerEntry*, Slot> timers_;
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// The promise is held by the callback alone, so if the entry is dropped before it fires, the
// future is abandoned.
Future<void> Scheduler::delay(Duration d) {
  auto promise = std::make_shared<Promise<void>>();
  auto future = promise->future();
  // The entry stays with the scheduler until it fires; no handle cancels it.
  auto entry = schedule(d, false, [promise] { promise->complete(); });
  (void)entry;
  return future;
}

std::unique_ptr<Scheduler> make_qt_scheduler() { return std::make_unique<QtScheduler>(); }

}  // namespace lumaphore::toolkit
