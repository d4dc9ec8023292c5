#pragma once

// The application's lifecycle as the screens observe it.

#include <functional>
#include <memory>
#include <optional>

#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::toolkit {

enum class LifecycleState { resumed, inactive, hidden, paused, detached };

const char* to_string(LifecycleState state);

class AppLifecycle {
 public:
  virtual ~AppLifecycle() = default;
  // The newest state; absent until the first is reported.
  std::optional<LifecycleState> state() const { return state_.value(); }
  // Hears every change of state.
  [[nodiscard]] Subscription listen(std::function<void(LifecycleState)> listener) {
    return state_.observe([l = std::move(listener)](const std::optional<LifecycleState>& s) {
      if (s) l(*s);
    });
  }

 protected:
  void report(LifecycleState s) { state_.set(s); }

 private:
  Observable<std::optional<LifecycleState>> state_;
};

// Fed from the Qt application's state and its end. Needs a QGuiApplication.
std::unique_ptr<AppLifecycle> make_qt_lifecycle();

class FakeLifecycle : public AppLifecycle {
 public:
  void set(LifecycleState s) { report(s); }
};

}  // namespace lumaphore::toolkit
