/*
 * Connects one producer to many listeners through a core that the controller, its streams and no
 * subscription keep alive. Items go straight to the listeners present during the call to add() and
 * are not stored, so a late listener misses earlier ones. The first add_error() or close() ends
 * the core for good, and later calls do nothing.
 */
#pragma once

// A stream of items that ends with an error text or with its end. Items are
// delivered to every listener on the event loop, in the order they were added.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::toolkit {

template <class T>
class Stream;

namespace detail {
template <class T>
struct StreamCore {
  struct Listener {
    std::uint64_t id;
    std::function<void(const T&)> on_item;
    std::function<void(const std::string&)> on_error;
    std::function<void()> on_done;
  };
  std::vector<std::shared_ptr<Listener>> listeners;
  std::uint64_t next = 0;
  bool ended = false;
  // Set only by add_error(); an ended core without it was closed normally, which is how listen()
  // picks the callback for a latecomer.
  std::optional<std::string> error;

  template <class F>
  void each(F f) {
    // Callbacks may add or remove listeners, so the loop walks a copy and checks each against the
    // live list. With A and B listening, if A drops B's subscription, B is skipped; a C added by A
    // waits for the next item.
    auto snapshot = listeners;
    for (auto& l : snapshot)
      if (std::find(listeners.begin(), listeners.end(), l) != listeners.end()) f(*l);
  }
};
}  // namespace detail

template <class T>
class StreamController {
 public:
  StreamController() : core_(std::make_shared<detail::StreamCore<T>>()) {}
  Stream<T> stream() const;

  void add(const T& item) {
    if (core_->ended) return;
    // Holds the core in case a callback destroys this controller.
    auto keep = core_;
    keep->each([&](auto& l) {
      if (l.on_item) l.on_item(item);
    });
  }
  // Ends the stream with an error.
  void add_error(const std::string& text) {
    if (core_->ended) return;
    auto keep = core_;
    keep->ended = true;
    keep->error = text;
    keep->each([&](auto& l) {
      if (l.on_error) l.on_error(text);
    });
    keep->listeners.clear();
  }
  void close() {
    if (core_->ended) return;
    auto keep = core_;
    // Set before the callbacks run, so a nested add() or close() returns early and a nested
    // listen() hears the end at once instead of joining a list about to be cleared.
    keep->ended = true;
    keep->each([&](auto& l) {
      if (l.on_done) l.on_done();
    });
    keep->listeners.clear();
  }
  bool is_closed() const { return core_->ended; }
  bool has_listener() const { return !core_->listeners.empty(); }

 private:
  std::shared_ptr<detail::StreamCore<T>> core_;
};

template <class T>
class Stream {
 public:
  Stream() = default;
  bool valid() const { return core_ != nullptr; }

  // Listens until the subscription goes away. A listener of an ended stream
  // hears its error or its end at once.
  [[nodiscard]] Subscription listen(std::function<void(const T&)> on_item,
                                    std::function<void(const std::string&)> on_error = {},
                                    std::function<void()> on_done = {}) const {
    // A default-made stream calls nothing and gives an inactive subscription.
    if (!core_) return {};
    if (core_->ended) {
      if (core_->error) {
        if (on_error) on_error(*core_->error);
      } else if (on_done) {
        on_done();
      }
      return {};
    }
    auto listener = std::make_shared<typename detail::StreamCore<T>::Listener>();
    listener->id = core_->next++;
    listener->on_item = std::move(on_item);
    listener->on_error = std::move(on_error);
    listener->on_done = std::move(on_done);
    core_->listeners.push_back(listener);
    // Weak, so a subscription may outlive the stream; cancelling then does nothing.
    std::weak_ptr<detail::StreamCore<T>> weak = core_;
    return Subscription([weak, listener] {
      if (auto core = weak.lock()) std::erase(core->listeners, listener);
    });
  }

 private:
  friend class StreamController<T>;
  explicit Stream(std::shared_ptr<detail::StreamCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StreamCore<T>> core_;
};

template <class T>
Stream<T> StreamController<T>::stream() const {
  return Stream<T>(core_);
}

}  // namespace lumaphore::toolkit
