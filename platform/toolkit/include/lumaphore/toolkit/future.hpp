#pragma once

// Futures that complete on the user interface's event loop, and coroutine
// tasks built on them.
//
//   Promise<int> p;            Future<int> f = p.future();
//   p.complete(42);            // runs every continuation and resumes every
//                              // coroutine waiting on f, in the order they came
//
// A Promise dropped without completing abandons its future: plain
// continuations are dropped and coroutines suspended on it are destroyed
// (their locals are released, nothing after the co_await runs). Cancelling a
// timer therefore ends the coroutine that waited on it, cleanly.
//
// Tasks start at once and run until their first suspension. Write them as
// member or free functions taking their parameters by value; never as lambdas
// with captures (the captures would not live in the coroutine frame). After
// every co_await, check that the object the task works for is still alive
// (a QPointer taken before the wait) before touching it.
//
// Everything here is meant for one thread, the user interface's; complete
// promises from other threads only through Scheduler::post.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumaphore::toolkit {

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
struct FutureState {
  std::optional<Stored<T>> value;
  bool abandoned = false;
  // Continuations in the order they were added: either a callback or a
  // suspended coroutine.
  struct Waiter {
    std::function<void(const Stored<T>&)> callback;
    std::coroutine_handle<> coroutine;
  };
  std::vector<Waiter> waiters;

  void complete(Stored<T> v) {
    if (value || abandoned) return;
    value.emplace(std::move(v));
    auto pending = std::move(waiters);
    waiters.clear();
    for (auto& w : pending) {
      if (w.coroutine) {
        w.coroutine.resume();
      } else if (w.callback) {
        w.callback(*value);
      }
    }
  }

  void abandon() {
    if (value || abandoned) return;
    abandoned = true;
    auto pending = std::move(waiters);
    waiters.clear();
    for (auto& w : pending)
      if (w.coroutine) w.coroutine.destroy();
  }
};

}  // namespace detail

template <class T>
class Future {
 public:
  using value_type = T;
  Future() = default;

  // A future that is already complete.
  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  static Future ready(U value) {
    Future f(std::make_shared<detail::FutureState<T>>());
    f.state_->value.emplace(std::move(value));
    return f;
  }
  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  static Future ready() {
    Future f(std::make_shared<detail::FutureState<T>>());
    f.state_->value.emplace();
    return f;
  }

  bool valid() const { return state_ != nullptr; }
  bool is_ready() const { return state_ && state_->value.has_value(); }
  // True once the producer went away without completing.
  bool is_abandoned() const { return state_ && state_->abandoned; }

  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  const U& value() const {
    return *state_->value;
  }

  // Runs `callback` with the value when the future completes (at once when it
  // already has). Dropped if the producer abandons the future.
  template <class F>
  void then(F callback) const {
    if (!state_ || state_->abandoned) return;
    auto adapted = [cb = std::move(callback)](const detail::Stored<T>& v) mutable {
      if constexpr (std::is_void_v<T>) {
        (void)v;
        cb();
      } else {
        cb(v);
      }
    };
    if (state_->value) {
      adapted(*state_->value);
      return;
    }
    state_->waiters.push_back({std::move(adapted), {}});
  }

  struct Awaiter {
    std::shared_ptr<detail::FutureState<T>> state;
    bool await_ready() const noexcept { return state->value.has_value(); }
    bool await_suspend(std::coroutine_handle<> h) {
      if (state->abandoned) {
        // Nothing will ever resume this coroutine: end it here.
        auto keep = std::move(state);
        h.destroy();
        return true;
      }
      state->waiters.push_back({{}, h});
      return true;
    }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) return *state->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::FutureState<T>> state_;
};

// The producing side. Move-only; completing twice does nothing.
template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { release(); }

  Future<T> future() const { return Future<T>(state_); }
  bool is_completed() const { return state_ && state_->value.has_value(); }

  template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
  void complete(U value) {
    if (!state_) return;
    auto keep = state_;
    keep->complete(std::move(value));
  }
  template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
  void complete() {
    if (!state_) return;
    auto keep = state_;
    keep->complete(detail::Unit{});
  }

 private:
  void release() {
    if (!state_) return;
    auto keep = std::move(state_);
    keep->abandon();
  }
  std::shared_ptr<detail::FutureState<T>> state_;
};

// A promise shared by several callbacks; the first completion wins. Useful
// where the producer is a copyable function object.
template <class T>
using SharedPromise = std::shared_ptr<Promise<T>>;

template <class T = void>
class Task;

namespace detail {

template <class T>
struct TaskPromiseBase {
  Promise<T> promise;
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
  Task<T> get_return_object();
  void return_value(T value) { this->promise.complete(std::move(value)); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object();
  void return_void() { this->promise.complete(); }
};

}  // namespace detail

// The result of a coroutine: it has started already; await it or keep its
// future, or drop it to let it run on by itself.
template <class T>
class Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  Future<T> future() const { return future_; }
  bool is_ready() const { return future_.is_ready(); }
  auto operator co_await() const { return future_.operator co_await(); }
  operator Future<T>() const { return future_; }  // NOLINT: a task is its future

 private:
  friend struct detail::TaskPromise<T>;
  explicit Task(Future<T> f) : future_(std::move(f)) {}
  Future<T> future_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(this->promise.future());
}
inline Task<void> TaskPromise<void>::get_return_object() { return Task<void>(this->promise.future()); }
}  // namespace detail

}  // namespace lumaphore::toolkit
