// The wait pool grows so that no waiting job holds up another, and the
// ordered calls run one after the other in post order, letting the queue
// go on when a call releases its turn. The input calls never wait behind a
// long call, whatever threads the system starts, and a call that cannot run
// is answered.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/call_order.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/wait_pool.hpp"
#include "engine_calls.hpp"
#include "lumaphore/engine/boundary.hpp"
#include "recording_runtime.hpp"

namespace lumaphore::engine::bridge {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something never happens.
constexpr auto kSafety = 20s;

// A gate jobs wait at until the test opens it, counting who arrived.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafety, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// A count the test waits for.
class Count {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++n_;
    changed_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafety, [&] { return n_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int n_ = 0;
};

// What calls noted, in the order they noted it.
class Notes {
 public:
  void note(int n) {
    std::lock_guard lock(mutex_);
    order_.push_back(n);
  }
  std::vector<int> noted() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> order_;
};

// Two gates ordered calls wait at, what they noted, and how many finished.
struct GatedCalls : Notes {
  Gate first;
  Gate second;
  Count done;
};

// Pools and queues live for the process, as the dispatcher's do: their
// threads are detached and may still be leaving a job when a test ends.
std::vector<void*>& kept() {
  static std::vector<void*> objects;
  return objects;
}
WaitPool& new_pool(std::chrono::steady_clock::duration idle_life = WaitPool::kIdleLife) {
  auto* pool = new WaitPool("lumaphore-wtest", idle_life);
  kept().push_back(pool);
  return *pool;
}
OrderedCalls& new_queue(WaitPool& pool) {
  auto* calls = new OrderedCalls(pool);
  kept().push_back(calls);
  return *calls;
}

// Starts `limit` threads, then refuses, as a system out of threads does.
WaitPool::ThreadStarter refusing_after(int limit) {
  auto left = std::make_shared<std::atomic<int>>(limit);
  return [left](const char* name, std::function<void()> body) {
    if (left->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::generic_category(), "no more threads");
    std::thread t(std::move(body));
    ::pthread_setname_np(t.native_handle(), name);
    t.detach();
  };
}
WaitPools& new_wait_pools(WaitPool::ThreadStarter start) {
  auto* calls = new WaitPools(std::move(start));
  kept().push_back(calls);
  return *calls;
}

// Where each asynchronous row runs: only short calls on the runtime.
TEST(CallHomes, OnlyShortCallsRunOnTheRuntime) {
  const std::set<std::int32_t> ordered = {29, 30, 31, 32, 33, 34, 35, 36};
  const std::set<std::int32_t> on_runtime = {LUMAPHORE_FN_is_input_session_connected,
                                             LUMAPHORE_FN_start_video_session, LUMAPHORE_FN_stop_video_session};
  for (const auto& f : boundary::kFunctions) {
    if (f.mode != boundary::CallMode::ASYNC) {
      EXPECT_FALSE(keeps_dispatch_order(f.id)) << f.name;
      EXPECT_FALSE(may_wait_long(f.id)) << f.name;
      continue;
    }
    SCOPED_TRACE(f.name);
    EXPECT_EQ(keeps_dispatch_order(f.id), ordered.contains(f.id));
    EXPECT_EQ(may_wait_long(f.id), !ordered.contains(f.id) && !on_runtime.contains(f.id))
        << "every other async row may wait for long (coordinator requests, session connects and disconnects)";
  }
}

TEST(WaitPool, EveryWaitingJobGetsAThreadAtOnce) {
  auto& pool = new_pool();
  auto gate = std::make_shared<Gate>();
  constexpr int kJobs = 24;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(pool.post([gate] { gate->pass(); }));
  ASSERT_TRUE(gate->wait_arrived(kJobs)) << "all jobs wait at once: none waits for another's thread";
  EXPECT_GE(pool.peak_threads(), static_cast<std::size_t>(kJobs));
  gate->open();
  auto after = std::make_shared<Count>();
  ASSERT_TRUE(pool.post([after] { after->add(); }));
  EXPECT_TRUE(after->wait_for(1));
}

TEST(WaitPool, ThreadsBeyondTheKeptOnesEndWhenIdle) {
  auto& pool = new_pool(1ms);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.post([gate] { gate->pass(); }));
  ASSERT_TRUE(gate->wait_arrived(6));
  gate->open();
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  while (pool.threads() > WaitPool::kKeptThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), WaitPool::kKeptThreads);
  auto later = std::make_shared<Count>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([later] { later->add(); }));
  EXPECT_TRUE(later->wait_for(3)) << "the pool grows again";
}

TEST(OrderedCalls, RunOneAfterAnotherInPostOrder) {
  auto& calls = new_queue(new_pool());
  constexpr int kCalls = 2000;
  struct Seen {
    std::vector<int> ran;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Count done;
  };
  auto seen = std::make_shared<Seen>();
  std::vector<std::thread> posters;
  std::mutex post_mutex;
  int next = 0;
  // Several threads post; the order is the order of the posts.
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kCalls / 4; ++i) {
        std::lock_guard lock(post_mutex);
        const int mine = next++;
        const bool queued = calls.post([seen, mine] {
          if (seen->running.fetch_add(1) != 0) seen->overlapped = true;
          seen->ran.push_back(mine);
          seen->running.fetch_sub(1);
          seen->done.add();
        });
        EXPECT_TRUE(queued);
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(seen->done.wait_for(kCalls));
  EXPECT_FALSE(seen->overlapped.load());
  ASSERT_EQ(seen->ran.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen->ran[static_cast<std::size_t>(i)], i);
}

TEST(OrderedCalls, AReleasedTurnLetsLaterCallsRunWhileTheCallWaits) {
  auto& calls = new_queue(new_pool());
  struct Seen : Notes {
    Gate gate;
    Count later;
    Count finished;
  };
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(calls.post([seen] {
    seen->note(1);
    release_turn();
    release_turn();     // once is enough; again does nothing
    seen->gate.pass();  // waits until the test opens the gate
    seen->note(4);
    seen->finished.add();
  }));
  for (int n : {2, 3}) {
    ASSERT_TRUE(calls.post([seen, n] {
      seen->note(n);
      seen->later.add();
    }));
  }
  ASSERT_TRUE(seen->later.wait_for(2)) << "the calls after a released turn run while it still waits";
  EXPECT_EQ(seen->noted(), (std::vector<int>{1, 2, 3}));
  seen->gate.open();
  ASSERT_TRUE(seen->finished.wait_for(1));
  ASSERT_TRUE(calls.post([seen] { seen->later.add(); }));
  EXPECT_TRUE(seen->later.wait_for(3)) << "the queue goes on after the released call";
}

TEST(OrderedCalls, ReleasingOutsideAnOrderedCallDoesNothing) {
  release_turn();
  auto ran = std::make_shared<Count>();
  ASSERT_TRUE(new_pool().post([ran] {
    release_turn();
    ran->add();
  }));
  EXPECT_TRUE(ran->wait_for(1));
}

// The system starts the kept threads and two more, then no thread at all:
// the long calls hold every thread of theirs and more wait for one, and the
// input calls still all run, in order.
TEST(WaitPools, InputCallsRunInOrderWhileLongCallsHoldEveryThread) {
  auto& calls = new_wait_pools(refusing_after(2 * static_cast<int>(WaitPool::kKeptThreads) + 2));
  auto gate = std::make_shared<Gate>();
  auto long_done = std::make_shared<Count>();
  constexpr int kLong = 8;
  for (int i = 0; i < kLong; ++i) {
    ASSERT_TRUE(calls.post_long([gate, long_done] {
      gate->pass();
      long_done->add();
    }));
  }
  const int holding = static_cast<int>(WaitPool::kKeptThreads) + 2;
  ASSERT_TRUE(gate->wait_arrived(holding));
  EXPECT_EQ(calls.long_calls().threads(), static_cast<std::size_t>(holding)) << "no thread beyond the limit";

  struct Seen : Notes {
    Count done;
  };
  auto seen = std::make_shared<Seen>();
  constexpr int kInput = 200;
  std::vector<int> expected;
  for (int i = 0; i < kInput; ++i) {
    expected.push_back(i);
    ASSERT_TRUE(calls.post_ordered([seen, i] {
      seen->note(i);
      seen->done.add();
    }));
  }
  ASSERT_TRUE(seen->done.wait_for(kInput)) << "input calls waited behind the long calls";
  EXPECT_EQ(seen->noted(), expected);
  gate->open();
  EXPECT_TRUE(long_done->wait_for(kLong)) << "the long calls beyond the threads ran once a thread was free";
}

// With no thread to spare, the calls after a released turn wait for a
// thread of the input calls to be free (never for a long call's), and still
// run in order.
TEST(WaitPools, WithNoThreadToSpareAReleasedTurnGoesOnOnceAnInputThreadIsFree) {
  auto& calls = new_wait_pools(refusing_after(2 * static_cast<int>(WaitPool::kKeptThreads)));
  auto seen = std::make_shared<GatedCalls>();
  // The first call releases its turn to the other kept thread and waits.
  ASSERT_TRUE(calls.post_ordered([seen] {
    seen->note(1);
    release_turn();
    seen->first.pass();
    seen->done.add();
  }));
  // The second finds no thread to hand the queue to: the third waits.
  ASSERT_TRUE(calls.post_ordered([seen] {
    seen->note(2);
    release_turn();
    seen->second.pass();
    seen->note(3);
    seen->done.add();
  }));
  ASSERT_TRUE(calls.post_ordered([seen] {
    seen->note(4);
    seen->done.add();
  }));
  ASSERT_TRUE(seen->second.wait_arrived(1));
  EXPECT_EQ(seen->noted(), (std::vector<int>{1, 2})) << "the third call waits for the second";
  seen->second.open();
  ASSERT_TRUE(seen->done.wait_for(2));
  EXPECT_EQ(seen->noted(), (std::vector<int>{1, 2, 3, 4}));
  seen->first.open();
  EXPECT_TRUE(seen->done.wait_for(3));
}

// Once closed, neither kind of call is queued: each is destroyed without
// running, and the caller learns it. Calls queued before still run.
TEST(WaitPools, ClosedRefusesEveryLaterCall) {
  auto& calls = new_wait_pools({});
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<Count>();
  ASSERT_TRUE(calls.post_ordered([gate, ran] {
    gate->pass();
    ran->add();
  }));
  ASSERT_TRUE(calls.post_ordered([ran] { ran->add(); }));
  ASSERT_TRUE(gate->wait_arrived(1));
  calls.close();

  struct Way {
    const char* name;
    bool (WaitPools::*post)(std::function<void()>) noexcept;
  } ways[] = {{"long", &WaitPools::post_long}, {"ordered", &WaitPools::post_ordered}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto held = std::make_shared<int>(0);
    EXPECT_FALSE((calls.*way.post)([held, ran] { ran->add(); }));
    EXPECT_EQ(held.use_count(), 1) << "the refused call is destroyed, not kept";
  }
  gate->open();
  EXPECT_TRUE(ran->wait_for(2)) << "the calls queued before the close still run";
}

// A call that releases its turn once its pool is closed keeps it: the
// calls queued before the close run after it, on its thread, not never.
TEST(WaitPools, AfterTheCloseAReleasedTurnIsKeptAndTheQueueStillEmpties) {
  auto& calls = new_wait_pools({});
  auto seen = std::make_shared<GatedCalls>();
  ASSERT_TRUE(calls.post_ordered([seen] {
    seen->first.pass();
    release_turn();
    seen->second.pass();
    seen->note(1);
    seen->done.add();
  }));
  ASSERT_TRUE(calls.post_ordered([seen] {
    seen->note(2);
    seen->done.add();
  }));
  ASSERT_TRUE(seen->first.wait_arrived(1));
  calls.close();
  seen->first.open();
  ASSERT_TRUE(seen->second.wait_arrived(1));
  EXPECT_TRUE(seen->noted().empty()) << "the second call ran while the first still held its turn";
  seen->second.open();
  ASSERT_TRUE(seen->done.wait_for(2)) << "the queue stopped with a call in it";
  EXPECT_EQ(seen->noted(), (std::vector<int>{1, 2}));
}

// Through the dispatcher: a long call and an input call that cannot be
// queued are answered with a panic envelope on their ports. (The only test
// of this program that dispatches: it closes the process's waiting calls.)
TEST(WaitPools, ACallThatCannotBeQueuedIsAnswered) {
  auto& rt = testing::RecordingRuntime::instance();
  rt.reset();
  engine_set_post_object(&testing::RecordingRuntime::post_object);
  const auto engine = LUMAPHORE_LINKED_ENGINE_EXPORTS();
  wait_pools().close();
  struct Case {
    const char* name;
    std::int32_t id;
    std::vector<std::uint8_t> args;
  } cases[] = {
      {"long", LUMAPHORE_FN_list_devices, testing::Args().opt_text(std::nullopt).bytes()},
      {"ordered", LUMAPHORE_FN_send_key_event, testing::Args().u32(4).boolean(true).u32(0).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = rt.open_port();
    testing::call_async(engine, c.id, port, c.args);
    auto answer = rt.wait_next(port);
    ASSERT_TRUE(answer.has_value()) << "the call was never answered";
    testing::EnvelopeReader reader(std::move(*answer));
    EXPECT_EQ(reader.action(), static_cast<std::uint8_t>(LUMAPHORE_ACTION_PANIC));
    EXPECT_NE(reader.text().find("could not queue"), std::string::npos);
  }
  rt.collect_all();
  engine_set_post_object(nullptr);
}

}  // namespace
}  // namespace lumaphore::engine::bridge
