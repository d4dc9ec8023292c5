/*
 * Passes values between threads through one ChannelState, which both kinds of handle own jointly,
 * so it lives until the last of them is gone. Its mutex guards the queue, the sender count and the
 * receiver flag. Senders keep the count right as they are copied, moved and destroyed, and the
 * receiver reads a count of zero as the end of the stream.
 */
#pragma once

// Unbounded first-in-first-out channel between threads. Any number of
// senders, one receiver. Sending never blocks; a receiver whose senders are
// all gone reports Disconnected once the queue is drained, and a sender whose
// receiver is gone gets false.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumaphore::input {

enum class RecvStatus { Ok, Timeout, Empty, Disconnected };

// The value is set only when status is Ok.
template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  // The count stays as it is: the source is left null, so its destructor detaches nothing.
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  // Taking the argument by value leaves the old channel in o, whose destructor then detaches from
  // it.
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->senders++;
  }
  void detach() {
    if (!s_) return;
    {
      // The lock ends before s_.reset(), which may destroy the state and its mutex.
      std::lock_guard lock(s_->mu);
      s_->senders--;
    }
    // Wakes a waiting receiver, so that it sees the last sender go instead of sitting out its
    // timeout.
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(s_->mu);
    // The wait's result is ignored because take() looks again under the same lock; a value that
    // arrives right at the deadline is still delivered.
    s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(RecvStatus::Timeout);
  }

  Received<T> try_recv() {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(s_->mu);
    return take(RecvStatus::Empty);
  }

 private:
  // Call with mu held. The queue is checked before the sender count, so values sent before the
  // last sender went are not lost.
  Received<T> take(RecvStatus when_empty) {
    if (!s_->queue.empty()) {
      Received<T> r{RecvStatus::Ok, std::move(s_->queue.front())};
      s_->queue.pop_front();
      return r;
    }
    return {s_->senders == 0 ? RecvStatus::Disconnected : when_empty, std::nullopt};
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lumaphore::input
