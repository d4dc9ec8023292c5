/*
 * Tests futures, coroutine tasks and timers, first on a fake scheduler whose time moves when the
 * test advances it, then on the Qt scheduler in real time. Small coroutines wait on a delay and
 * then return or record something, and Tracker counts destructions to show when their locals are
 * released. Several tests take the scheduler or promise away during a wait and expect the
 * coroutine to end without running further.
 */
#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "lumaphore/toolkit/fake_scheduler.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/scheduler.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"

namespace lumaphore::toolkit {
namespace {

using namespace std::chrono_literals;

// Copying is deleted so that one coroutine adds exactly one to the count.
struct Tracker {
  int* destroyed;
  explicit Tracker(int* d) : destroyed(d) {}
  Tracker(const Tracker&) = delete;
  ~Tracker() { ++*destroyed; }
};

Task<int> wait_then_add(Scheduler& scheduler, Duration d, int a, int b) {
  co_await scheduler.delay(d);
  co_return a + b;
}

// The pointers must outlive the coroutine. The tag is logged only if the wait completes, while
// destroyed goes up however the coroutine ends.
Task<void> record_after(Scheduler* scheduler, Duration d, std::vector<int>* log, int tag, int* destroyed) {
  Tracker tracker(destroyed);
  co_await scheduler->delay(d);
  log->push_back(tag);
}

// The second wait starts when the first has ended, so the whole takes 200 ms and gives 1 + 2 = 3,
// then 3 + 10 = 13.
Task<int> chain(Scheduler* scheduler) {
  const int first = co_await wait_then_add(*scheduler, 100ms, 1, 2);
  const int second = co_await wait_then_add(*scheduler, 100ms, first, 10);
  co_return second;
}

TEST(Futures, PromiseCompletesOnceInOrder) {
  Promise<int> promise;
  auto future = promise.future();
  std::vector<int> seen;
  future.then([&](int v) { seen.push_back(v); });
  future.then([&](int v) { seen.push_back(v * 10); });
  EXPECT_FALSE(future.is_ready());
  promise.complete(4);
  // The second completion is ignored; otherwise 5 and 50 would follow in the list.
  promise.complete(5);
  EXPECT_EQ(seen, (std::vector<int>{4, 40}));
  future.then([&](int v) { seen.push_back(v + 1); });  // already complete: at once
  EXPECT_EQ(seen.back(), 5);
  EXPECT_EQ(Future<int>::ready(3).value(), 3);
  EXPECT_TRUE(Future<void>::ready().is_ready());
}

TEST(Futures, TaskResumesOnlyWhenTheFakeSchedulerAdvances) {
  FakeScheduler scheduler;
  auto task = wait_then_add(scheduler, 500ms, 2, 3);
  EXPECT_FALSE(task.is_ready());
  // One millisecond short of the delay must not be enough.
  scheduler.advance(499ms);
  EXPECT_FALSE(task.is_ready());
  scheduler.advance(1ms);
  ASSERT_TRUE(task.is_ready());
  EXPECT_EQ(task.future().value(), 5);

  auto chained = chain(&scheduler);
  // The second wait counts from 100 ms, when the first ended, and not from the 150 ms this call
  // reaches, so 50 ms more complete it.
  scheduler.advance(150ms);
  EXPECT_FALSE(chained.is_ready());
  scheduler.advance(50ms);
  ASSERT_TRUE(chained.is_ready());
  EXPECT_EQ(chained.future().value(), 13);
}

TEST(Futures, TimersFireInTimeOrderWithTheClockAtTheirDueTime) {
  FakeScheduler scheduler;
  std::vector<int> log;
  int destroyed = 0;
  const auto start = scheduler.now();
  std::vector<Duration> at;
  // The handle has to be kept, since dropping it would cancel the timer.
  Timer late = scheduler.one_shot(300ms, [&] { at.push_back(scheduler.now() - start); });
  // The returned task is dropped, yet the coroutine runs on. The longer wait is started first, so
  // the log shows order by due time and not by start.
  record_after(&scheduler, 200ms, &log, 2, &destroyed);
  record_after(&scheduler, 100ms, &log, 1, &destroyed);
  scheduler.advance(1s);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(destroyed, 2);
  ASSERT_EQ(at.size(), 1u);
  // The callback saw the clock at its own due time, although a single advance went on to 1 s.
  EXPECT_EQ(at[0], 300ms);
  EXPECT_FALSE(late.is_active());
  EXPECT_EQ(scheduler.now() - start, 1s);
}

TEST(Futures, PeriodicTimerStopsWhenCancelled) {
  FakeScheduler scheduler;
  int ticks = 0;
  Timer timer = scheduler.periodic(500ms, [&] { ++ticks; });
  scheduler.advance(1600ms);
  // Ticks fall at 500, 1000 and 1500 ms; the fourth would be due at 2000.
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(timer.is_active());
  timer.cancel();
  EXPECT_FALSE(timer.is_active());
  scheduler.advance(5s);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(scheduler.pending_timers(), 0u);

  // A periodic timer may cancel itself from its own tick.
  Timer self;
  int self_ticks = 0;
  self = scheduler.periodic(1s, [&] {
    if (++self_ticks == 2) self.cancel();
  });
  scheduler.advance(10s);
  EXPECT_EQ(self_ticks, 2);

  // Dropping the handle cancels too.
  int scoped_ticks = 0;
  { Timer scoped = scheduler.periodic(1s, [&] { ++scoped_ticks; }); }
  scheduler.advance(3s);
  EXPECT_EQ(scoped_ticks, 0);
}

TEST(Futures, AbandonedWaitEndsTheCoroutineAndReleasesItsLocals) {
  std::vector<int> log;
  int destroyed = 0;
  {
    // This scheduler is destroyed at the end of the block with the wait still pending. The
    // coroutine's local must then be released and nothing logged.
    FakeScheduler scheduler;
    record_after(&scheduler, 1s, &log, 1, &destroyed);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(log.empty());

  // A coroutine awaiting a task that is abandoned ends as well.
  {
    FakeScheduler scheduler;
    auto outer = chain(&scheduler);
    // The first inner task is done by now, so the outer coroutine is left waiting on the second.
    scheduler.advance(100ms);
    EXPECT_FALSE(outer.is_ready());
  }
  // Awaiting a future whose producer is already gone ends at once.
  Future<int> orphan;
  { Promise<int> p; orphan = p.future(); }
  EXPECT_TRUE(orphan.is_abandoned());
}

Task<void> await_orphan(Future<int> f, int* destroyed, bool* after) {
  Tracker t(destroyed);
  co_await f;
  *after = true;
}

TEST(Futures, AwaitingAnAbandonedFutureEndsTheCoroutine) {
  Future<int> orphan;
  { Promise<int> p; orphan = p.future(); }
  int destroyed = 0;
  bool after = false;
  auto task = await_orphan(orphan, &destroyed, &after);
  // The coroutine starts inside the call and ends at its wait, so its local is gone by the time
  // the call returns.
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(after);
  EXPECT_FALSE(task.is_ready());
}

// A widget with a member coroutine that checks it is still alive after its wait.
class Waiter : public QWidget {
 public:
  explicit Waiter(Scheduler& s, int* touched) : scheduler_(s), touched_(touched) {}
  Task<void> run(Duration d) {
    // The pointer is a local of the coroutine and not a member, so it can still be read after the
    // widget is deleted. The check must come before any member is used.
    QPointer<Waiter> self(this);
    co_await scheduler_.delay(d);
    if (!self) co_return;
    ++*touched_;
    setWindowTitle(QStringLiteral("done"));
  }

 private:
  Scheduler& scheduler_;
  int* touched_;
};

TEST(Futures, DestroyedWidgetIsNotTouchedAfterItsWait) {
  testing::qt_application();
  FakeScheduler scheduler;
  int touched = 0;
  auto* gone = new Waiter(scheduler, &touched);
  auto gone_task = gone->run(1s);
  Waiter kept(scheduler, &touched);
  auto kept_task = kept.run(1s);
  // Unlike an abandoned wait, this one still completes: the coroutine resumes, finds the widget
  // gone and returns, which makes its task ready.
  delete gone;
  scheduler.advance(1s);
  EXPECT_EQ(touched, 1);
  EXPECT_TRUE(gone_task.is_ready());  // it ended quietly
  EXPECT_EQ(kept.windowTitle(), QStringLiteral("done"));
}

TEST(Futures, MicrotasksRunBeforeLaterTimers) {
  FakeScheduler scheduler;
  std::vector<int> log;
  // This timer is due at once, but both microtasks run before it, including the one queued by the
  // other.
  Timer t = scheduler.one_shot(0ms, [&] { log.push_back(2); });
  scheduler.microtask([&] {
    log.push_back(1);
    scheduler.microtask([&] { log.push_back(11); });
  });
  scheduler.advance(0ms);
  EXPECT_EQ(log, (std::vector<int>{1, 11, 2}));
}

TEST(QtScheduler, TimersAndPostsRunOnTheEventLoop) {
  testing::qt_application();
  auto scheduler = make_qt_scheduler();
  bool posted = false;
  int ticks = 0;
  scheduler->post([&] { posted = true; });
  auto delay = wait_then_add(*scheduler, 2ms, 1, 1);
  Timer periodic = scheduler->periodic(1ms, [&] { ++ticks; });
  // Real timers vary, so the test waits for at least three ticks, with a limit of 5 s, and does
  // not count them exactly.
  EXPECT_TRUE(QTest::qWaitFor([&] { return posted && delay.is_ready() && ticks >= 3; }, 5000));
  EXPECT_EQ(delay.future().value(), 2);
  periodic.cancel();
  const int stopped_at = ticks;
  // Long enough for a 1 ms timer to tick again if cancel had not stopped it.
  QTest::qWait(5);
  EXPECT_EQ(ticks, stopped_at);
  // Pending waits end with the scheduler.
  auto pending = wait_then_add(*scheduler, 1h, 1, 1);
  scheduler.reset();
  EXPECT_FALSE(pending.is_ready());
}

}  // namespace
}  // namespace lumaphore::toolkit
