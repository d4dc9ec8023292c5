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
// a queued call holds no thread, and one thread of the wait pool works
// through the queue while it has calls. A call hands its events on while it
// runs; when it then has to wait for long (the host's answer to an
// input-method command), it lets the queue go on first:
//
//   hand the event on ...
//   bridge::release_turn();   // later calls go on on another thread
//   wait for the answer ...
//
// release_turn() has no effect outside an ordered call.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "bridge/wait_pool.hpp"

namespace lumaphore::engine::bridge {

// Whether calls of this function id keep dispatch order.
bool keeps_dispatch_order(std::int32_t function_id) noexcept;
// Whether calls of this function id may wait for long (they run on the wait pool).
bool may_wait_long(std::int32_t function_id) noexcept;

// A queue of calls run one after the other, in the order they were posted,
// on threads of a wait pool.
class OrderedCalls {
 public:
  explicit OrderedCalls(WaitPool& pool) : pool_(pool) {}
  OrderedCalls(const OrderedCalls&) = delete;
  OrderedCalls& operator=(const OrderedCalls&) = delete;

  // Queues `job` (which must not throw) after every call posted before it.
  void post(std::function<void()> job);

 private:
  friend void release_turn();
  void work();     // runs queued calls until the queue is empty or handed on
  void go_on();    // the current call lets the queue go on on another thread

  WaitPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool working_ = false;  // a thread is working through the queue
};

// Inside an ordered call: lets the calls after it run now, while it goes on.
void release_turn();

}  // namespace lumaphore::engine::bridge
