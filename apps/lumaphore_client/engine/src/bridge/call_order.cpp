#include "bridge/call_order.hpp"

#include <utility>

#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::bridge {

namespace {

// The ordered call running on this thread, while it holds its queue's turn.
struct Turn {
  OrderedCalls* queue = nullptr;
  bool released = false;
};
thread_local Turn* current_turn = nullptr;

}  // namespace

bool keeps_dispatch_order(std::int32_t function_id) noexcept {
  switch (function_id) {
    case LUMAPHORE_FN_send_clipboard:
    case LUMAPHORE_FN_send_ime_command:
    case LUMAPHORE_FN_send_insert_text:
    case LUMAPHORE_FN_send_key_event:
    case LUMAPHORE_FN_send_mouse_event:
    case LUMAPHORE_FN_send_scan_text:
    case LUMAPHORE_FN_send_stream_preferences:
    case LUMAPHORE_FN_send_viewport:
      return true;
    default:
      return false;
  }
}

bool may_wait_long(std::int32_t function_id) noexcept {
  switch (function_id) {
    // Coordinator requests (blocking HTTP; a connect request waits for the host's approval).
    case LUMAPHORE_FN_delete_account:
    case LUMAPHORE_FN_link_google_account:
    case LUMAPHORE_FN_list_devices:
    case LUMAPHORE_FN_login:
    case LUMAPHORE_FN_login_with_apple:
    case LUMAPHORE_FN_login_with_apple_web:
    case LUMAPHORE_FN_login_with_google:
    case LUMAPHORE_FN_login_with_google_web:
    case LUMAPHORE_FN_logout:
    case LUMAPHORE_FN_pair_approve:
    case LUMAPHORE_FN_pair_poll:
    case LUMAPHORE_FN_pair_start:
    case LUMAPHORE_FN_register_this_device:
    case LUMAPHORE_FN_request_session_connect:
    case LUMAPHORE_FN_revoke_device:
    // A control session's connect or disconnect.
    case LUMAPHORE_FN_start_channel_input_session:
    case LUMAPHORE_FN_start_input_session:
    case LUMAPHORE_FN_stop_input_session:
      return true;
    default:
      return false;
  }
}

bool OrderedCalls::post(std::function<void()> job) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(job));
    if (working_) return true;
    // The queue was empty: a thread of the pool takes it up, or the call
    // goes back out. (The pool never calls back into the queue while
    // holding its own lock, so holding ours here is safe.)
    if (!pool_.post([this] { work(); })) {
      queue_.pop_back();
      return false;
    }
    working_ = true;
    return true;
  } catch (...) {
    return false;  // no memory for the call: it was never queued
  }
}

void OrderedCalls::close() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void OrderedCalls::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        working_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Turn turn{this};
    Turn* outer = std::exchange(current_turn, &turn);
    job();
    job = nullptr;
    current_turn = outer;
    if (turn.released) return;  // another thread works through the queue now
  }
}

bool OrderedCalls::go_on() {
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      working_ = false;
      return true;
    }
  }
  return pool_.post([this] { work(); });
}

void release_turn() {
  Turn* turn = current_turn;
  if (turn == nullptr || turn->released) return;
  // When the pool refuses to take the queue on, the call keeps its turn.
  if (!turn->queue->go_on()) return;
  turn->released = true;
  current_turn = nullptr;
}

WaitPools::WaitPools(WaitPool::ThreadStarter start)
    : long_calls_("lumaphore-wait", WaitPool::kIdleLife, start),
      input_calls_("lumaphore-sends", WaitPool::kIdleLife, std::move(start)),
      ordered_(input_calls_) {}

void WaitPools::close() noexcept {
  ordered_.close();
  long_calls_.close();
  input_calls_.close();
}

}  // namespace lumaphore::engine::bridge
