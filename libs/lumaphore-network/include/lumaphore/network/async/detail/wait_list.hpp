#pragma once

// Parking of asynchronous waiters on a state guarded by a std::mutex. The
// building blocks of this folder (channel, broadcast, watch) park a waiting
// task here and wake it from any thread; a parked wait honours per-operation
// cancellation and keeps its executor busy while it waits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <functional>
#include <list>
#include <map>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace lumaphore::network::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Parked waiters are not operations of the event loop's own services, so
// the loop cannot destroy them when it shuts down; a waiting task whose
// frame keeps its own channel alive would leak. Each event loop gets this
// service: every parked waiter is registered while it waits, and whatever
// still waits at shutdown is destroyed with the loop's other handlers.
class ParkingLot : public asio::execution_context::service {
 public:
  using key_type = ParkingLot;
  inline static asio::execution_context::id id;

  explicit ParkingLot(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::uint64_t enter(std::function<void()> evict) {
    std::lock_guard g(mutex_);
    entries_.emplace(++last_, std::move(evict));
    return last_;
  }
  void leave(std::uint64_t key) {
    std::lock_guard g(mutex_);
    entries_.erase(key);
  }

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::function<void()>> all;
    {
      std::lock_guard g(mutex_);
      all.swap(entries_);
    }
    for (auto& [key, evict] : all) evict();
  }

  std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, std::function<void()>> entries_;
};

struct Parked {
  Parked() = default;
  Parked(std::uint64_t i, asio::any_completion_handler<void(error_code)> h, asio::any_io_executor w)
      : id(i), handler(std::move(h)), work(std::move(w)) {}
  Parked(Parked&&) noexcept = default;
  // No assignment: the type-erased handler's move assignment is unusable
  // in this Boost release, so parked waiters are only ever move-constructed.
  Parked& operator=(Parked&&) = delete;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  std::uint64_t id = 0;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor work;  // the waiter's executor, with outstanding work
  ParkingLot* lot = nullptr;
  std::uint64_t lot_key = 0;

  // Resumes the waiter on its own executor; never runs it inline.
  void complete(error_code ec) && {
    if (lot != nullptr) lot->leave(lot_key);
    auto ex = work;
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    work = {};
  }
};

// The waiters of one state. Every member is called with the state's mutex
// held; completing the taken waiters happens after it is released.
class WaitList {
 public:
  std::uint64_t next_id() noexcept { return ++last_id_; }
  void add(Parked p) { waiters_.push_back(std::move(p)); }
  bool empty() const noexcept { return waiters_.empty(); }
  std::list<Parked> take_all() { return std::exchange(waiters_, {}); }
  std::optional<Parked> take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        std::optional<Parked> out(std::move(*it));
        waiters_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  std::uint64_t last_id_ = 0;
  std::list<Parked> waiters_;
};

inline void complete_all(std::list<Parked> waiters, error_code ec = {}) {
  for (auto& w : waiters) std::move(w).complete(ec);
}
// Waits until `ready()` holds. `State` has `std::mutex mutex` and
// `WaitList waiters`; `ready` is evaluated with the mutex held, once now. The
// wait ends when a waker takes the waiter (the caller re-checks its
// condition) or with operation_aborted when the operation is cancelled.
template <class State, class Ready, class Token>
auto async_wait_until(const std::shared_ptr<State>& state, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<State> st, Ready ready) {
        asio::any_io_executor work = asio::prefer(
            asio::get_associated_executor(handler, asio::system_executor()),
            asio::execution::outstanding_work.tracked);
        std::unique_lock lock(st->mutex);
        if (ready()) {
          lock.unlock();
          Parked{0, std::move(handler), std::move(work)}.complete({});
          return;
        }
        const std::uint64_t id = st->waiters.next_id();
        // The type-erased handler installs its own cancellation state on the
        // waiter's slot; our cancel hook goes on the slot it exposes.
        asio::any_completion_handler<void(error_code)> erased(std::move(handler));
        auto slot = erased.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st), id](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            auto p = [&] {
              std::lock_guard g(s->mutex);
              return s->waiters.take(id);
            }();
            if (p) std::move(*p).complete(asio::error::operation_aborted);
          });
        }
        Parked parked{id, std::move(erased), std::move(work)};
        auto& ctx = asio::query(parked.work, asio::execution::context);
        parked.lot = &asio::use_service<ParkingLot>(ctx);
        parked.lot_key = parked.lot->enter([weak = std::weak_ptr<State>(st), id] {
          auto s = weak.lock();
          if (!s) return;
          auto doomed = [&] {
            std::lock_guard g(s->mutex);
            return s->waiters.take(id);
          }();  // destroyed here, outside the lock
        });
        st->waiters.add(std::move(parked));
      },
      token, state, std::move(ready));
}

}  // namespace lumaphore::network::async::detail
