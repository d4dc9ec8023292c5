#pragma once

// Where the asynchronous engine calls run, and the dispatch order of the
// calls whose effects must keep it: the input sends (a key's release must
// never reach the host before its press).
//
// The calls that may wait for long (coordinator requests, a host's approval,
// a control session's connect or disconnect) run on the wait pool, which
// grows, so they never hold a thread of the asynchronous runtime, where the
// short calls (the stops among them) run.
//
// Ordered calls run one after the other, in dispatch order, from one queue:
// a queued call holds no thread, and one thread of the queue's own pool
// works through the queue while it has calls. That pool runs nothing else,
// so an input call never waits behind a long call for a thread, whatever
// threads the system can start. A call hands its events on while it runs;
// when it then has to wait for long (the host's answer to an input-method
// command), it lets the queue go on first:
//
//   hand the event on ...
//   bridge::release_turn();   // later calls go on on another thread
//   wait for the answer ...
//
// release_turn() has no effect outside an ordered call. When the pool
// refuses to take the queue on (it is closed), the call keeps its turn: the
// calls after it run once it has finished, on its thread.
//
// A call that cannot be queued is never lost: post() says so, and the
// dispatcher answers it with an error.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "bridge/wait_pool.hpp"

namespace lumaphore::engine::bridge {

// Whether calls of this function id keep dispatch order.
bool keeps_dispatch_order(std::int32_t function_id) noexcept;
// Whether calls of this function id may wait for long (they run on the wait pool).
bool may_wait_long(std::int32_t function_id) noexcept;

// A queue of calls run one after the other, in the order they were posted,
// on threads of a wait pool that runs nothing else.
class OrderedCalls {
 public:
  explicit OrderedCalls(WaitPool& pool) : pool_(pool) {}
  OrderedCalls(const OrderedCalls&) = delete;
  OrderedCalls& operator=(const OrderedCalls&) = delete;

  // Queues `job` (which must not throw) after every call posted before it.
  // False when it cannot run (the queue is closed, or no thread of the pool
  // would take the queue up): the job has been destroyed without running.
  [[nodiscard]] bool post(std::function<void()> job) noexcept;

  // Refuses every later call; the calls queued before still run.
  void close() noexcept;

 private:
  friend void release_turn();
  void work();   // runs queued calls until the queue is empty or handed on
  bool go_on();  // the queue goes on on another thread; false: no thread took it

  WaitPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool working_ = false;  // a thread is working through the queue
  bool closed_ = false;
};

// Where the calls that may wait run: the growing pool of the long calls,
// and the ordered input calls on a pool of their own. Both start their
// threads with `start` (tests: a starter that refuses after a few).
class WaitPools {
 public:
  // Throws std::system_error when the pools' kept threads cannot start.
  explicit WaitPools(WaitPool::ThreadStarter start = {});

  // False when the call cannot run; see WaitPool::post and OrderedCalls::post.
  [[nodiscard]] bool post_long(std::function<void()> job) noexcept { return long_calls_.post(std::move(job)); }
  [[nodiscard]] bool post_ordered(std::function<void()> job) noexcept { return ordered_.post(std::move(job)); }

  // Refuses every later call of both kinds; the calls queued before still run.
  void close() noexcept;

  WaitPool& long_calls() noexcept { return long_calls_; }

 private:
  WaitPool long_calls_;
  WaitPool input_calls_;
  OrderedCalls ordered_;
};

// Inside an ordered call: lets the calls after it run now, while it goes on.
void release_turn();

}  // namespace lumaphore::engine::bridge
