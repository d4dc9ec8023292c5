#pragma once

// A watch of the latest value: one sender replaces the value, any number of
// receivers read it and wait for the next change. Receivers see only the
// latest value, never a backlog. Once the sender is gone, `changed` reports
// false.
//
//   async::WatchSender<State> tx(State::Idle);
//   auto rx = tx.subscribe();
//   tx.send(State::Up);
//   while (co_await rx.changed()) use(rx.borrow());

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/network/async/detail/wait_list.hpp"

namespace lumaphore::network::async {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  WaitList waiters;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}

  // A copy of the current value; marks it as seen.
  T borrow() {
    std::lock_guard g(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard g(st_->mutex);
    return st_->version != seen_;
  }
  // Waits for a value not seen yet: true when there is one, false once the
  // sender is gone and nothing new was sent.
  boost::asio::awaitable<bool> changed() {
    auto st = st_;
    const std::uint64_t seen = seen_;
    co_await detail::async_wait_until(
        st, [&] { return st->version != seen || st->closed; }, boost::asio::use_awaitable);
    std::lock_guard g(st->mutex);
    co_return st->version != seen;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    std::list<detail::Parked> wake;
    {
      std::lock_guard g(st_->mutex);
      st_->value = std::move(value);
      ++st_->version;
      wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
  }
  T get() const {
    std::lock_guard g(st_->mutex);
    return st_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard g(st_->mutex);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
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
  std::shared_ptr<detail::WatchState<T>> st_;
};

}  // namespace lumaphore::network::async
