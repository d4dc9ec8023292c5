#pragma once

// A first-in first-out queue with any number of senders and one receiving
// end, optionally bounded. Each end notices when the other goes away: a
// receive reports the end once every sender is gone and the queue is empty;
// a send fails once the receiver is closed or dropped.
//
//   auto [tx, rx] = async::channel<Msg>();          // unbounded
//   auto [tx, rx] = async::channel<Msg>(1024);      // at most 1024 waiting
//   tx.send(m);                                     // from any thread
//   std::optional<Msg> m = co_await rx.recv();      // none: every sender gone
//
// The receiving end may be shared between tasks (for instance behind a
// shared_ptr): concurrent receives take the messages one at a time, and
// try_recv reports nothing waiting while another task waits in recv.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/network/async/detail/wait_list.hpp"

namespace lumaphore::network::async {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Value, Empty, Closed };

template <class T>
struct TryRecv {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;  // set when status is Value
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  WaitList waiters;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receiving = 0;  // tasks inside recv / wait_ready
  bool receiver_open = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard g(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Appends `value` unless the queue is full or its receiver is closed.
  SendStatus try_send(T value) const {
    if (!st_) return SendStatus::Closed;
    std::list<detail::Parked> wake;
    {
      std::lock_guard g(st_->mutex);
      if (!st_->receiver_open) return SendStatus::Closed;
      if (st_->items.size() >= st_->capacity) return SendStatus::Full;
      st_->items.push_back(std::move(value));
      wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
    return SendStatus::Sent;
  }
  // For unbounded queues: true when the value was queued.
  bool send(T value) const { return try_send(std::move(value)) == SendStatus::Sent; }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard g(st_->mutex);
    return !st_->receiver_open;
  }
  bool valid() const noexcept { return st_ != nullptr; }
  // Gives up this sender now (as destroying it would).
  void reset() { release(); }

 private:
  void release() {
    if (!st_) return;
    std::list<detail::Parked> wake;
    {
      std::lock_guard g(st_->mutex);
      if (--st_->senders == 0) wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value, or none once every sender is gone and nothing is left.
  // Cancellable; a cancelled receive takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    Busy busy(*st);
    for (;;) {
      {
        std::lock_guard g(st->mutex);
        if (!st->items.empty()) {
          std::optional<T> v(std::move(st->items.front()));
          st->items.pop_front();
          co_return v;
        }
        if (st->senders == 0) co_return std::nullopt;
      }
      co_await detail::async_wait_until(
          st, [&] { return !st->items.empty() || st->senders == 0; }, boost::asio::use_awaitable);
    }
  }

  // Waits until a value is waiting or every sender is gone, taking nothing.
  boost::asio::awaitable<void> wait_ready() {
    auto st = st_;
    if (!st) co_return;
    co_await detail::async_wait_until(
        st, [&] { return !st->items.empty() || st->senders == 0; }, boost::asio::use_awaitable);
  }

  // Never waits. Empty also when another task is waiting in recv.
  TryRecv<T> try_recv() {
    if (!st_) return {RecvStatus::Closed, std::nullopt};
    std::lock_guard g(st_->mutex);
    if (st_->receiving > 0) return {RecvStatus::Empty, std::nullopt};
    if (!st_->items.empty()) {
      TryRecv<T> r{RecvStatus::Value, std::move(st_->items.front())};
      st_->items.pop_front();
      return r;
    }
    return {st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard g(st_->mutex);
    st_->receiver_open = false;
  }
  // True once every sender is gone (values may still be waiting).
  bool senders_gone() const {
    if (!st_) return true;
    std::lock_guard g(st_->mutex);
    return st_->senders == 0;
  }
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard g(st_->mutex);
    return st_->items.size();
  }
  bool valid() const noexcept { return st_ != nullptr; }

 private:
  struct Busy {
    explicit Busy(detail::ChannelState<T>& s) : s(s) {
      std::lock_guard g(s.mutex);
      ++s.receiving;
    }
    ~Busy() {
      std::lock_guard g(s.mutex);
      --s.receiving;
    }
    detail::ChannelState<T>& s;
  };
  void drop() {
    if (!st_) return;
    std::deque<T> doomed;
    {
      std::lock_guard g(st_->mutex);
      st_->receiver_open = false;
      doomed.swap(st_->items);
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = kUnbounded) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace lumaphore::network::async
