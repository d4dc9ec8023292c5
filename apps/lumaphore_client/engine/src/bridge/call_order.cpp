#include "bridge/call_order.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>

#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::bridge {

namespace {

// Turns are numbered in the order they are taken; `served` is the first
// turn not yet given up. A turn given up early (before the ones ahead of it)
// waits in `given_up` until `served` reaches it.
class TurnQueue {
 public:
  std::uint64_t take() { return next_++; }  // under post_mutex

  void wait(std::uint64_t turn) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return served_ >= turn; });
  }

  void give_up(std::uint64_t turn) {
    {
      std::lock_guard lock(mutex_);
      if (turn != served_) {
        given_up_.insert(turn);
        return;
      }
      ++served_;
      while (!given_up_.empty() && *given_up_.begin() == served_) {
        given_up_.erase(given_up_.begin());
        ++served_;
      }
    }
    changed_.notify_all();
  }

  std::mutex post_mutex;

 private:
  std::uint64_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t served_ = 0;
  std::set<std::uint64_t> given_up_;
};

TurnQueue& turns() {
  static auto* queue = new TurnQueue();  // lives for the process
  return *queue;
}

// One turn; given up once, at the latest when destroyed.
class Turn {
 public:
  explicit Turn(std::uint64_t number) : number_(number) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { give_up(); }

  void await() {
    if (state_ != State::pending) return;
    turns().wait(number_);
    state_ = State::held;
  }
  void give_up() {
    if (state_ == State::given_up) return;
    state_ = State::given_up;
    turns().give_up(number_);
  }

 private:
  enum class State { pending, held, given_up };
  std::uint64_t number_;
  State state_ = State::pending;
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

void post_in_order(boost::asio::io_context& where, std::function<void()> job) {
  auto& queue = turns();
  std::lock_guard lock(queue.post_mutex);  // turn order is post order
  auto turn = std::make_shared<Turn>(queue.take());
  boost::asio::post(where, [turn = std::move(turn), job = std::move(job)]() mutable {
    Turn* outer = std::exchange(current_turn, turn.get());
    try {
      job();
    } catch (...) {
      current_turn = outer;
      turn->give_up();
      throw;
    }
    current_turn = outer;
    turn->give_up();
  });
}

void await_turn() {
  if (current_turn != nullptr) current_turn->await();
}

void release_turn() {
  if (current_turn != nullptr) current_turn->give_up();
}

}  // namespace lumaphore::engine::bridge
