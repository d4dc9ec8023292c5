#pragma once

// A broadcast of values to every current subscriber. The sender keeps the
// last `capacity` values; a subscriber that falls further behind is told
// once how many values it missed and goes on with the oldest one still kept.
// Once the sender is gone, subscribers receive what is left, then Closed.
//
//   async::BroadcastSender<HostEvent> tx(64);
//   auto sub = tx.subscribe();
//   tx.send(ev);
//   auto item = co_await sub.recv();   // value, Lagged{n} or Closed

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/network/async/detail/wait_list.hpp"

namespace lumaphore::network::async {

struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  WaitList waiters;
  std::deque<T> kept;        // values first_seq .. next_seq - 1
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t capacity;
  std::size_t subscribers = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // Never waits: nullopt when nothing new has been sent (and not closed).
  std::optional<BroadcastItem<T>> try_recv() {
    if (!st_) return BroadcastItem<T>{Closed{}};
    std::lock_guard g(st_->mutex);
    return take_locked();
  }

  boost::asio::awaitable<BroadcastItem<T>> recv() {
    auto st = st_;
    if (!st) co_return BroadcastItem<T>{Closed{}};
    for (;;) {
      {
        std::lock_guard g(st->mutex);
        if (auto item = take_locked()) co_return std::move(*item);
      }
      const std::uint64_t want = next_;
      co_await detail::async_wait_until(
          st, [&] { return st->next_seq > want || st->closed; }, boost::asio::use_awaitable);
    }
  }

 private:
  std::optional<BroadcastItem<T>> take_locked() {
    if (next_ < st_->first_seq) {
      Lagged lag{st_->first_seq - next_};
      next_ = st_->first_seq;
      return BroadcastItem<T>{lag};
    }
    if (next_ < st_->next_seq) {
      T v = st_->kept[static_cast<std::size_t>(next_ - st_->first_seq)];
      ++next_;
      return BroadcastItem<T>{std::move(v)};
    }
    if (st_->closed) return BroadcastItem<T>{Closed{}};
    return std::nullopt;
  }
  void drop() {
    if (!st_) return;
    // The state may go with this last reference: release it only after
    // its mutex is unlocked.
    auto st = std::move(st_);
    std::lock_guard g(st->mutex);
    --st->subscribers;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~BroadcastSender() { close(); }

  // Keeps `value` for the subscribers; returns how many there are.
  std::size_t send(T value) {
    std::list<detail::Parked> wake;
    std::size_t subs;
    {
      std::lock_guard g(st_->mutex);
      st_->kept.push_back(std::move(value));
      ++st_->next_seq;
      if (st_->kept.size() > st_->capacity) {
        st_->kept.pop_front();
        ++st_->first_seq;
      }
      subs = st_->subscribers;
      wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
    return subs;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard g(st_->mutex);
    ++st_->subscribers;
    return BroadcastReceiver<T>(st_, st_->next_seq);
  }

  std::size_t subscriber_count() const {
    std::lock_guard g(st_->mutex);
    return st_->subscribers;
  }

  void close() {
    if (!st_) return;
    std::list<detail::Parked> wake;
    {
      std::lock_guard g(st_->mutex);
      st_->closed = true;
      wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

}  // namespace lumaphore::network::async
