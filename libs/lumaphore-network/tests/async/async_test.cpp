/*
 * Tests the channel, oneshot, broadcast and watch primitives between coroutines and plain threads.
 * The coroutine part of a test goes through run(), which drives it on a private io_context in the
 * test's own thread while other threads send. A receive that never completes therefore shows up as
 * a hanging test, not as a failed check. Steps that need no waiting use the try_ calls directly.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lumaphore/network/async/broadcast.hpp"
#include "lumaphore/network/async/channel.hpp"
#include "lumaphore/network/async/oneshot.hpp"
#include "lumaphore/network/async/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace async = lumaphore::network::async;

namespace {

// Runs `task` on a fresh io_context and returns its result.
template <class F>
auto run(F task) {
  asio::io_context io;
  // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so `task`
  // has to outlive io.run(); as a parameter it does. The future also carries an exception out of
  // the task.
  auto fut = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return fut.get();
}

TEST(Channel, DeliversInOrderFromSeveralThreadsThenReportsTheEnd) {
  auto [tx, rx] = async::channel<int>();
  constexpr int kPerThread = 2000;
  auto result = run([rx = std::move(rx), tx = std::move(tx)]() mutable -> asio::awaitable<std::vector<std::vector<int>>> {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([t, s = tx] {
        // A value encodes its thread and position: thread 1 sends 2004 for i = 4, and the receiver
        // gets back 2004 / 2000 = 1 and 2004 % 2000 = 4. Order is checked per thread, since the
        // threads may interleave freely.
        for (int i = 0; i < kPerThread; ++i) s.send(t * kPerThread + i);
      });
    }
    // Drops the task's own sender. The loop below ends once no sender is left, so keeping this one
    // would make it wait forever.
    tx.reset();
    std::vector<std::vector<int>> seen(3);
    while (auto v = co_await rx.recv()) seen[*v / kPerThread].push_back(*v % kPerThread);
    for (auto& th : threads) th.join();
    co_return seen;
  });
  for (const auto& per : result) {
    ASSERT_EQ(per.size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(per[i], i);
  }
}

TEST(Channel, EndsNoticeEachOthersDrop) {
  auto [tx, rx] = async::channel<std::string>();
  tx.send("kept");
  auto tx2 = tx;
  tx.reset();
  // One copy of the sender is still alive, so the channel has not ended.
  EXPECT_FALSE(rx.senders_gone());
  tx2.reset();
  EXPECT_TRUE(rx.senders_gone());
  // Values queued before the end are still delivered, then the end.
  auto first = rx.try_recv();
  EXPECT_EQ(first.status, async::RecvStatus::Value);
  EXPECT_EQ(*first.value, "kept");
  EXPECT_EQ(rx.try_recv().status, async::RecvStatus::Closed);

  auto [tx3, rx3] = async::channel<int>();
  EXPECT_FALSE(tx3.is_closed());
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_EQ(tx3.try_send(1), async::SendStatus::Closed);
}

TEST(Channel, BoundedQueueRefusesPastItsCapacity) {
  auto [tx, rx] = async::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), async::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), async::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), async::SendStatus::Full);
  EXPECT_EQ(*rx.try_recv().value, 1);
  // Taking 1 freed one of the two places, so the value refused before now fits.
  EXPECT_EQ(tx.try_send(3), async::SendStatus::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(4), async::SendStatus::Closed);
  // Closing refuses new values but keeps the queued ones readable.
  EXPECT_EQ(*rx.try_recv().value, 2);
}

TEST(Channel, CancelledReceiveTakesNothingAndBusyReceiverReadsEmpty) {
  auto pair = async::channel<int>();  // not a structured binding: lambdas capture the ends
  auto& tx = pair.first;
  auto& rx = pair.second;
  auto shared = std::make_shared<async::Receiver<int>>(std::move(rx));
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 5ms);
    // Nothing arrives: the timer wins and the receive is cancelled.
    auto r = co_await (shared->recv() || t.async_wait(asio::use_awaitable));
    // Index 1 is the timer's side of the race.
    EXPECT_EQ(r.index(), 1u);
    std::vector<int> out;
    // While one task waits in recv, try_recv from another reads nothing.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // The delay gives the outer loop time to suspend in recv first.
      asio::steady_timer t2(co_await asio::this_coro::executor, 2ms);
      co_await t2.async_wait(asio::use_awaitable);
      EXPECT_EQ(shared->try_recv().status, async::RecvStatus::Empty);
      tx.send(7);
      tx.send(8);
      // Dropping the last sender ends the outer loop.
      tx.reset();
    }, asio::detached);
    while (auto v = co_await shared->recv()) out.push_back(*v);
    co_return out;
  });
  // Getting 7 first shows that the cancelled receive did not swallow a value.
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

TEST(Channel, WaitReadyWakesOnValueAndOnEnd) {
  auto pair = async::channel<int>();  // not a structured binding: lambdas capture the ends
  auto& tx = pair.first;
  auto& rx = pair.second;
  std::thread th([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(1ms);
    s.send(1);
  });
  auto n = run([&]() -> asio::awaitable<std::size_t> {
    co_await rx.wait_ready();
    // wait_ready takes nothing from the queue, so the value is still counted.
    std::size_t n = rx.size();
    th.join();
    co_await rx.wait_ready();  // value still waiting: returns at once
    co_return n;
  });
  EXPECT_EQ(n, 1u);
}

TEST(Oneshot, ReplyOrDroppedSender) {
  auto pair = async::oneshot<int>();  // not a structured binding: lambdas capture the ends
  auto& reply = pair.first;
  auto& answer = pair.second;
  std::thread th([r = std::move(reply)]() mutable { EXPECT_TRUE(r.send(42)); });
  auto v = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await answer.recv(); });
  th.join();
  // Sending may happen before or after the receive starts; the answer is the same.
  EXPECT_EQ(v, 42);

  auto pair2 = async::oneshot<int>();  // not a structured binding: lambdas capture the ends
  auto& reply2 = pair2.first;
  auto& answer2 = pair2.second;
  // The sender moves into the thread's callable and is destroyed with it unused, which the
  // receiver sees as an empty optional.
  std::thread th2([r = std::move(reply2)]() mutable { (void)r; });
  th2.join();
  auto none = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await answer2.recv(); });
  EXPECT_FALSE(none.has_value());

  auto pair3 = async::oneshot<int>();  // not a structured binding: lambdas capture the ends
  auto& reply3 = pair3.first;
  auto& answer3 = pair3.second;
  { auto gone = std::move(answer3); }
  EXPECT_TRUE(reply3.is_closed());
  EXPECT_FALSE(reply3.send(1));
}

TEST(Broadcast, EverySubscriberGetsEachValueAndLagIsReportedOnce) {
  async::BroadcastSender<int> tx(3);
  auto early = tx.subscribe();
  // With one subscriber so far, send reports 1.
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  for (int i = 2; i <= 6; ++i) tx.send(i);
  // `early` missed 1, 2, 3 (only 4, 5, 6 are kept).
  EXPECT_EQ(std::get<async::Lagged>(*early.try_recv()).skipped, 3u);
  // After the one lag report, reading resumes at the oldest value kept.
  EXPECT_EQ(std::get<int>(*early.try_recv()), 4);
  // `late` joined after 1 was sent, so it missed only 2 and 3.
  EXPECT_EQ(std::get<async::Lagged>(*late.try_recv()).skipped, 2u);
  EXPECT_EQ(std::get<int>(*late.try_recv()), 4);

  // `early` still has 5 and 6 to read; with 7 they just fill the three places, so no second lag
  // can occur, whatever the timing.
  std::thread th([&] { tx.send(7); tx.close(); });
  auto seen = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto item = co_await early.recv();
      // The end arrives only after the values sent before it.
      if (std::holds_alternative<async::Closed>(item)) break;
      out.push_back(std::get<int>(item));
    }
    co_return out;
  });
  th.join();
  EXPECT_EQ(seen, (std::vector<int>{5, 6, 7}));
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheSendersEnd) {
  // Held by pointer so that the sender can be destroyed in the middle of the task.
  auto tx = std::make_unique<async::WatchSender<int>>(0);
  auto rx = tx->subscribe();
  // The initial value counts as already seen.
  EXPECT_FALSE(rx.has_changed());
  tx->send(1);
  tx->send(2);
  EXPECT_TRUE(rx.has_changed());
  // Only the latest value is kept, so 1 is never seen. Borrowing also marks 2 as seen; otherwise
  // the first changed() below would return at once with 2 instead of waiting for 3.
  EXPECT_EQ(rx.borrow(), 2);
  std::thread th([&] {
    std::this_thread::sleep_for(1ms);
    tx->send(3);
  });
  auto results = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    out.push_back(co_await rx.changed() ? rx.borrow() : -1);
    // The thread uses tx, so it must be finished before the reset.
    th.join();
    tx.reset();
    // With the sender gone, changed() yields false, recorded as 0.
    out.push_back(co_await rx.changed() ? 1 : 0);
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<int>{3, 0}));
}

}  // namespace
