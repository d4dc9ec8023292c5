#pragma once

// Process-wide state the input calls share: the slot that holds the one
// current control session, and the hub that keeps the host's last
// input-method state and hands it to the input-method stream's sinks.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/stream_sink.hpp"
#include "input/control_link.hpp"
#include "lumaphore/protocol/ime.hpp"

namespace lumaphore::engine::input {

// The module's log target.
inline constexpr std::string_view kLogTarget = "lumaphore_engine::api::input";

// SESSION: the current control session, if any. Its lock is held only to
// copy, store or take a handle, never across a wait.
class SessionSlot {
 public:
  SharedControlLink copy() const;
  // Empties the slot; the session it held, if any.
  SharedControlLink take();
  // Stores `link` (releasing the one held before, without a disconnect).
  void store(SharedControlLink link);
  // Stores an adopted session of video session `generation` unless that
  // session is no longer the current one (`current_generation` answers the
  // generation now, read under the slot's lock). Whether it stored.
  template <class CurrentGeneration>
  bool store_adopted(SharedControlLink link, std::uint64_t generation, CurrentGeneration current_generation) {
    SharedControlLink released;
    std::lock_guard lock(mutex_);
    if (generation != current_generation()) return false;
    released = std::exchange(link_, std::move(link));
    return true;
  }

 private:
  mutable std::mutex mutex_;
  SharedControlLink link_;
};

SessionSlot& session_slot();

// IME_HUB: the host's last input-method state ("english" at start) and the
// input-method stream's sinks in registration order.
class ImeStateHub {
 public:
  ImeStateHub() = default;
  void broadcast(protocol::ImeLayout layout);
  void add_sink(bridge::StreamSink<std::string> sink);
  std::string last_state() const;

 private:
  mutable std::mutex mutex_;
  std::string last_ = "english";
  std::vector<bridge::StreamSink<std::string>> sinks_;
};

ImeStateHub& ime_hub();

// Hands a new input-method layout to every input-method stream sink.
void broadcast_state(protocol::ImeLayout layout);

// Adds `item` to every sink in order and drops the sinks that refused it.
template <class T>
void add_to_all(std::vector<bridge::StreamSink<T>>& sinks, const T& item) {
  std::erase_if(sinks, [&](const bridge::StreamSink<T>& sink) { return !sink.add(item); });
}

}  // namespace lumaphore::engine::input
