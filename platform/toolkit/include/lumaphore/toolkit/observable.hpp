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

// Something that tells listeners when it changed.
class Listenable {
 public:
  Listenable() : alive_(std::make_shared<Listeners>()) {}
  virtual ~Listenable() = default;
  Listenable(const Listenable&) = delete;
  Listenable& operator=(const Listenable&) = delete;

  // The listener runs after each change. A listener added or removed while
  // listeners run takes effect from the next change.
  [[nodiscard]] Subscription listen(std::function<void()> listener) {
    const std::uint64_t id = alive_->next++;
    alive_->entries.push_back({id, std::make_shared<std::function<void()>>(std::move(listener))});
    std::weak_ptr<Listeners> weak = alive_;
    return Subscription([weak, id] {
      if (auto l = weak.lock()) std::erase_if(l->entries, [id](const Entry& e) { return e.id == id; });
    });
  }
  std::size_t listener_count() const { return alive_->entries.size(); }

 protected:
  void notify() {
    auto keep = alive_;
    auto snapshot = keep->entries;
    for (auto& e : snapshot) {
      const bool still_there = std::any_of(keep->entries.begin(), keep->entries.end(),
                                           [&](const Entry& x) { return x.id == e.id; });
      if (still_there) (*e.fn)();
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<std::function<void()>> fn;
  };
  struct Listeners {
    std::vector<Entry> entries;
    std::uint64_t next = 0;
  };
  std::shared_ptr<Listeners> alive_;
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
