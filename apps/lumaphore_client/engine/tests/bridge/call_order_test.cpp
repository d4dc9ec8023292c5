// The wait pool grows so that no waiting job holds up another, and the
// ordered calls run one after the other in post order, letting the queue
// go on when a call releases its turn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bridge/call_order.hpp"
#include "bridge/wait_pool.hpp"
#include "lumaphore/engine/boundary.hpp"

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
  for (int i = 0; i < kJobs; ++i) pool.post([gate] { gate->pass(); });
  ASSERT_TRUE(gate->wait_arrived(kJobs)) << "all jobs wait at once: none waits for another's thread";
  EXPECT_GE(pool.peak_threads(), static_cast<std::size_t>(kJobs));
  gate->open();
  auto after = std::make_shared<Count>();
  pool.post([after] { after->add(); });
  EXPECT_TRUE(after->wait_for(1));
}

TEST(WaitPool, ThreadsBeyondTheKeptOnesEndWhenIdle) {
  auto& pool = new_pool(1ms);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 6; ++i) pool.post([gate] { gate->pass(); });
  ASSERT_TRUE(gate->wait_arrived(6));
  gate->open();
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  while (pool.threads() > WaitPool::kKeptThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), WaitPool::kKeptThreads);
  auto later = std::make_shared<Count>();
  for (int i = 0; i < 3; ++i) pool.post([later] { later->add(); });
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
        calls.post([seen, mine] {
          if (seen->running.fetch_add(1) != 0) seen->overlapped = true;
          seen->ran.push_back(mine);
          seen->running.fetch_sub(1);
          seen->done.add();
        });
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
  struct Seen {
    Gate gate;
    Count later;
    Count finished;
    std::mutex mutex;
    std::vector<int> order;
    void note(int n) {
      std::lock_guard lock(mutex);
      order.push_back(n);
    }
  };
  auto seen = std::make_shared<Seen>();
  calls.post([seen] {
    seen->note(1);
    release_turn();
    release_turn();     // once is enough; again does nothing
    seen->gate.pass();  // waits until the test opens the gate
    seen->note(4);
    seen->finished.add();
  });
  for (int n : {2, 3}) {
    calls.post([seen, n] {
      seen->note(n);
      seen->later.add();
    });
  }
  ASSERT_TRUE(seen->later.wait_for(2)) << "the calls after a released turn run while it still waits";
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3}));
  }
  seen->gate.open();
  ASSERT_TRUE(seen->finished.wait_for(1));
  calls.post([seen] { seen->later.add(); });
  EXPECT_TRUE(seen->later.wait_for(3)) << "the queue goes on after the released call";
}

TEST(OrderedCalls, ReleasingOutsideAnOrderedCallDoesNothing) {
  release_turn();
  auto ran = std::make_shared<Count>();
  new_pool().post([ran] {
    release_turn();
    ran->add();
  });
  EXPECT_TRUE(ran->wait_for(1));
}

}  // namespace
}  // namespace lumaphore::engine::bridge
