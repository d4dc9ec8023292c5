#pragma once

// Observable values: listeners are told of every change; a Subscription
// removes its listener when it goes away.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace lumaphore::toolkit {

// Ends a listening when destroyed (or on reset()). Move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool active() const { return cancel_ != nullptr; }

 private:
  std::function<void()> cancel_;
};

// A list of listeners called with the same arguments. A listener added or
// removed while listeners run takes effect from the next call.
template <class... Args>
class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Subscription connect(std::function<void(Args...)> listener) {
    const std::uint64_t id = state_->next++;
    state_->entries.push_back({id, std::make_shared<std::function<void(Args...)>>(std::move(listener))});
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
      if (auto s = weak.lock()) std::erase_if(s->entries, [id](const Entry& e) { return e.id == id; });
    });
  }
  void operator()(const Args&... args) {
    auto keep = state_;
    auto snapshot = keep->entries;
    for (auto& e : snapshot) {
      const bool still_there = std::any_of(keep->entries.begin(), keep->entries.end(),
                                           [&](const Entry& x) { return x.id == e.id; });
      if (still_there) (*e.fn)(args...);
    }
  }
  std::size_t size() const { return state_->entries.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<std::function<void(Args...)>> fn;
  };
  struct State {
    std::vector<Entry> entries;
    std::uint64_t next = 0;
  };
  std::shared_ptr<State> state_;
};

// Something that tells listeners when it changed.
class Listenable {
 public:
  Listenable() = default;
  virtual ~Listenable() = default;
  Listenable(const Listenable&) = delete;
  Listenable& operator=(const Listenable&) = delete;

  // The listener runs after each change.
  [[nodiscard]] Subscription listen(std::function<void()> listener) { return changed_.connect(std::move(listener)); }
  std::size_t listener_count() const { return changed_.size(); }

 protected:
  void notify() { changed_(); }

 private:
  Signal<> changed_;
};

// A value that tells its listeners when it is set to a different value.
template <class T>
class Observable : public Listenable {
 public:
  explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
  const T& value() const { return value_; }
  void set(T v) {
    if (v == value_) return;
    value_ = std::move(v);
    notify();
  }
  // Calls `listener` with each new value.
  [[nodiscard]] Subscription observe(std::function<void(const T&)> listener) {
    return listen([this, l = std::move(listener)] { l(value_); });
  }

 private:
  T value_;
};

}  // namespace lumaphore::toolkit
