#pragma once

// Shared state of the user interface: providers are definitions (usually
// process-wide constants); a ProviderContainer holds their current state,
// created on first use. The application keeps one container for its whole
// run; every test makes its own, so no state leaks between tests.
//
//   inline const StateProvider<bool> connected{[](ProviderContainer&) { return false; }};
//   container.get(connected).set(true);
//   auto sub = container.get(connected).listen([] { ... });
//
// Kinds: StateProvider (a value screens set), FutureProvider (a computation
// that runs on first use and again after invalidate; watchers see loading,
// then data or error), StreamProvider (the newest item of a stream) and
// DerivedProvider (a value computed from other providers, recomputed when
// any of them changes).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/observable.hpp"
#include "lumaphore/toolkit/stream.hpp"

namespace lumaphore::toolkit {

template <class T, class E = std::string>
struct AsyncValue {
  enum class Kind { loading, data, error };
  Kind kind = Kind::loading;
  std::optional<T> data;
  std::optional<E> error;

  static AsyncValue loading() { return {}; }
  static AsyncValue of(T v) { return {Kind::data, std::move(v), std::nullopt}; }
  static AsyncValue failure(E e) { return {Kind::error, std::nullopt, std::move(e)}; }
  bool is_loading() const { return kind == Kind::loading; }
  bool has_data() const { return kind == Kind::data; }
  bool has_error() const { return kind == Kind::error; }
  bool operator==(const AsyncValue&) const = default;
};

class ProviderContainer;

class ProviderNode {
 public:
  virtual ~ProviderNode() = default;
};

// ---- state -----------------------------------------------------------------

template <class T>
class StateNode : public ProviderNode, public Observable<T> {
 public:
  explicit StateNode(T initial) : Observable<T>(std::move(initial)) {}
};

template <class T>
struct StateProvider {
  using Node = StateNode<T>;
  std::function<T(ProviderContainer&)> initial;
  std::unique_ptr<Node> create(ProviderContainer& c) const { return std::make_unique<Node>(initial ? initial(c) : T{}); }
};

// ---- future ----------------------------------------------------------------

template <class T, class E = std::string>
class FutureNode : public ProviderNode, public Listenable {
 public:
  using Compute = std::function<Future<Result<T, E>>(ProviderContainer&)>;
  FutureNode(ProviderContainer& container, Compute compute)
      : container_(container), compute_(std::move(compute)), token_(std::make_shared<int>(0)) {
    start();
  }

  const AsyncValue<T, E>& state() const { return state_; }

  // Runs the computation again; the result of one still running is dropped.
  void invalidate() {
    state_ = AsyncValue<T, E>::loading();
    notify();
    start();
  }

  // The current computation's outcome (completes at once when it has one).
  Future<Result<T, E>> future() const { return current_; }

 private:
  void start() {
    const std::uint64_t generation = ++generation_;
    current_ = compute_(container_);
    std::weak_ptr<int> token = token_;
    current_.then([this, token, generation](const Result<T, E>& r) {
      if (token.expired() || generation != generation_) return;  // outdated or gone
      state_ = r.ok() ? AsyncValue<T, E>::of(r.value()) : AsyncValue<T, E>::failure(r.error());
      notify();
    });
  }

  ProviderContainer& container_;
  Compute compute_;
  AsyncValue<T, E> state_;
  Future<Result<T, E>> current_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<int> token_;
};

template <class T, class E = std::string>
struct FutureProvider {
  using Node = FutureNode<T, E>;
  typename Node::Compute compute;
  std::unique_ptr<Node> create(ProviderContainer& c) const { return std::make_unique<Node>(c, compute); }
};

// ---- stream ----------------------------------------------------------------

template <class T>
class StreamNode : public ProviderNode, public Listenable {
 public:
  StreamNode(Stream<T> stream) {  // NOLINT: the node follows the stream
    subscription_ = stream.listen(
        [this](const T& item) {
          state_ = AsyncValue<T>::of(item);
          notify();
        },
        [this](const std::string& error) {
          state_ = AsyncValue<T>::failure(error);
          notify();
        });
  }
  // The newest item, loading before the first.
  const AsyncValue<T>& state() const { return state_; }

 private:
  AsyncValue<T> state_;
  Subscription subscription_;
};

template <class T>
struct StreamProvider {
  using Node = StreamNode<T>;
  std::function<Stream<T>(ProviderContainer&)> open;
  std::unique_ptr<Node> create(ProviderContainer& c) const { return std::make_unique<Node>(open(c)); }
};

// ---- derived ---------------------------------------------------------------

template <class T>
class DerivedNode : public ProviderNode, public Listenable {
 public:
  DerivedNode(ProviderContainer& c, std::function<T(ProviderContainer&)> compute,
              const std::vector<Listenable*>& sources)
      : container_(c), compute_(std::move(compute)), value_(compute_(c)) {
    for (auto* source : sources) subscriptions_.push_back(source->listen([this] { recompute(); }));
  }
  const T& value() const { return value_; }

 private:
  void recompute() {
    T next = compute_(container_);
    if (next == value_) return;
    value_ = std::move(next);
    notify();
  }
  ProviderContainer& container_;
  std::function<T(ProviderContainer&)> compute_;
  T value_;
  std::vector<Subscription> subscriptions_;
};

template <class T>
struct DerivedProvider {
  using Node = DerivedNode<T>;
  std::function<T(ProviderContainer&)> compute;
  // The providers' nodes this value depends on.
  std::function<std::vector<Listenable*>(ProviderContainer&)> sources;
  std::unique_ptr<Node> create(ProviderContainer& c) const {
    auto deps = sources ? sources(c) : std::vector<Listenable*>{};
    return std::make_unique<Node>(c, compute, deps);
  }
};

// ---- container -------------------------------------------------------------

class ProviderContainer {
 public:
  ProviderContainer() = default;
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;
  // Nodes go in the reverse order of their creation, dependants first.
  ~ProviderContainer() {
    while (!order_.empty()) {
      auto it = nodes_.find(order_.back());
      order_.pop_back();
      if (it != nodes_.end()) {
        auto node = std::move(it->second);
        nodes_.erase(it);
        node.reset();
      }
    }
  }

  // The state of `provider`, created on first use.
  template <class Def>
  typename Def::Node& get(const Def& provider) {
    const void* key = &provider;
    if (auto it = nodes_.find(key); it != nodes_.end()) return static_cast<typename Def::Node&>(*it->second);
    auto node = provider.create(*this);
    auto& ref = *node;
    nodes_.emplace(key, std::move(node));
    order_.push_back(key);
    return ref;
  }
  template <class Def>
  bool contains(const Def& provider) const {
    return nodes_.count(&provider) != 0;
  }

 private:
  std::map<const void*, std::unique_ptr<ProviderNode>> nodes_;
  std::vector<const void*> order_;
};

}  // namespace lumaphore::toolkit
