// A session's runtime ends while other threads keep posting into it: posts
// straight to its executor, posts to a strand of it, and wakes of a reader
// parked on it. Each post either runs before the end or is destroyed
// without running; none touches the context while its queue is emptied or
// after the runtime is gone (the sanitizer builds see that), and once the
// door is shut nothing runs.

#include "session/session_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/network/async/channel.hpp"
#include "thread_names.hpp"

namespace lumaphore::engine::session {
namespace {

namespace asio = boost::asio;
namespace async = lumaphore::network::async;
using namespace std::chrono_literals;

constexpr const char* kTestWorkers = "lumaphore-rtest";
constexpr int kPosters = 4;
// Posts each poster makes once it has seen the door shut.
constexpr int kPostsAfterClose = 50;
// Generous: only reached when something never happens.
constexpr auto kSafety = 20s;

// What every posted job holds: how many ran, and (through the shared
// pointer's count) how many still exist.
struct Counts {
  std::atomic<int> ran{0};
};

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kSafety;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Receives until every sender is gone, counting what it receives; it lets
// its worker go between two items, so a stop takes effect while the
// senders keep it busy.
asio::awaitable<void> read_all(async::Receiver<std::shared_ptr<Counts>> receiver) {
  for (;;) {
    auto item = co_await receiver.recv();
    if (!item) co_return;
    (*item)->ran.fetch_add(1);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Three turns of a timer on the coroutine's executor.
asio::awaitable<void> tick_three_times(std::promise<int>* done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int turns = 0;
  for (; turns < 3; ++turns) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  done->set_value(turns);
}

// One way another thread posts into the runtime; `post` is called on a
// poster thread, again and again.
struct Way {
  std::string name;
  // Posts surely turned away after the door shut (a strand may hold a post
  // in its own queue; a reader may have been woken before the door shut).
  std::uint64_t turned_away_at_least;
  std::function<std::function<void(const std::shared_ptr<Counts>&)>(SessionRuntime&,
                                                                     const std::shared_ptr<Counts>&)>
      prepare;
};

std::vector<Way> ways_in() {
  return {
      {"executor", kPosters * kPostsAfterClose,
       [](SessionRuntime& runtime, const std::shared_ptr<Counts>&) {
         auto ex = runtime.executor();
         return std::function<void(const std::shared_ptr<Counts>&)>(
             [ex](const std::shared_ptr<Counts>& counts) { asio::post(ex, [counts] { counts->ran.fetch_add(1); }); });
       }},
      {"strand", 0,
       [](SessionRuntime& runtime, const std::shared_ptr<Counts>&) {
         auto strand = asio::make_strand(runtime.executor());
         return std::function<void(const std::shared_ptr<Counts>&)>([strand](const std::shared_ptr<Counts>& counts) {
           asio::post(strand, [counts] { counts->ran.fetch_add(1); });
         });
       }},
      {"parked reader", 0,
       [](SessionRuntime& runtime, const std::shared_ptr<Counts>&) {
         auto [tx, rx] = async::channel<std::shared_ptr<Counts>>();
         asio::co_spawn(asio::make_strand(runtime.executor()), read_all(std::move(rx)), asio::detached);
         // Each poster sends through its own copy of the sender; the last
         // copy goes when the posters end.
         auto sender = std::make_shared<async::Sender<std::shared_ptr<Counts>>>(std::move(tx));
         return std::function<void(const std::shared_ptr<Counts>&)>(
             [sender](const std::shared_ptr<Counts>& counts) { (void)sender->send(counts); });
       }},
  };
}

TEST(SessionRuntime, PostsFromOtherThreadsDuringTheEndRunBeforeItOrNever) {
  for (const auto& way : ways_in()) {
    SCOPED_TRACE(way.name);
    auto counts = std::make_shared<Counts>();
    auto built = SessionRuntime::build({}, 4, kTestWorkers);
    ASSERT_TRUE(built.ok()) << built.error();
    auto runtime = std::move(built).value();
    {
      auto post = way.prepare(*runtime, counts);
      std::vector<std::thread> posters;
      for (int i = 0; i < kPosters; ++i) {
        posters.emplace_back([&runtime, post, counts] {
          while (!runtime->door().closed()) post(counts);
          for (int n = 0; n < kPostsAfterClose; ++n) post(counts);
        });
      }
      ASSERT_TRUE(eventually([&] { return counts->ran.load() >= 1000; })) << "the runtime runs what is posted";

      runtime->end();
      const int ran_at_end = counts->ran.load();
      // A joined thread leaves the system's list a moment after the join.
      EXPECT_TRUE(eventually([] { return engine::testing::threads_named(kTestWorkers) == 0; }))
          << "the workers are joined";
      for (auto& p : posters) p.join();
      EXPECT_EQ(counts->ran.load(), ran_at_end) << "nothing runs once the runtime has ended";
      EXPECT_GE(runtime->door().turned_away(), way.turned_away_at_least)
          << "posts after the door shut are turned away";
    }
    EXPECT_EQ(counts.use_count(), 1) << "every post that did not run is destroyed by the end, not kept";
    runtime.reset();
  }
}

// Threads that post on their own schedule, until told to stop and a few
// times more; joined when it goes.
class Posters {
 public:
  Posters(const std::function<void(const std::shared_ptr<Counts>&)>& post, const std::shared_ptr<Counts>& counts) {
    for (int i = 0; i < kPosters; ++i) {
      threads_.emplace_back([this, post, counts] {
        while (!stop_.load()) post(counts);
        for (int n = 0; n < kPostsAfterClose; ++n) post(counts);
      });
    }
  }
  Posters(const Posters&) = delete;
  Posters& operator=(const Posters&) = delete;
  ~Posters() { join(); }
  void join() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The posters outlive the runtime: they post through it while it ends, is
// destroyed, and after, and the last of them to let go of its way in (a
// strand's queue and lock live in the context) takes the context with it.
TEST(SessionRuntime, PostsAfterTheRuntimeIsGoneAreDestroyedWhereTheyArePosted) {
  for (const auto& way : ways_in()) {
    SCOPED_TRACE(way.name);
    auto counts = std::make_shared<Counts>();
    auto built = SessionRuntime::build({}, 4, kTestWorkers);
    ASSERT_TRUE(built.ok()) << built.error();
    auto runtime = std::move(built).value();
    Posters posters(way.prepare(*runtime, counts), counts);  // the only holders of the way in
    EXPECT_TRUE(eventually([&] { return counts->ran.load() >= 1000; })) << "the runtime runs what is posted";

    runtime->end();
    const int ran_at_end = counts->ran.load();
    runtime.reset();
    posters.join();
    EXPECT_EQ(counts->ran.load(), ran_at_end) << "nothing runs once the runtime has ended";
    EXPECT_EQ(counts.use_count(), 1) << "every post that did not run is destroyed";
  }
}

TEST(SessionRuntime, TimersAndStrandsWorkThroughTheDoor) {
  auto built = SessionRuntime::build({}, 2, kTestWorkers);
  ASSERT_TRUE(built.ok()) << built.error();
  auto runtime = std::move(built).value();
  std::promise<int> done;
  auto result = done.get_future();
  asio::co_spawn(asio::make_strand(runtime->executor()), tick_three_times(&done), asio::detached);
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(result.get(), 3);
  EXPECT_EQ(runtime->door().turned_away(), 0u);
  runtime->end();
  runtime->end();  // again: nothing more to do
}

}  // namespace
}  // namespace lumaphore::engine::session
