#pragma once

// Process-wide state the input calls share: the slot that holds the one
// current control session, and the hub that keeps the host's last
// input-method state and hands it to the input-method stream's sinks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/stream_sink.hpp"
#include "input/control_link.hpp"
#include "lumaphore/input/clock.hpp"
#include "lumaphore/protocol/ime.hpp"

namespace lumaphore::engine::input {

// The module's log target.
inline constexpr std::string_view kLogTarget = "lumaphore_engine::api::input";

// A channel session is awaited from start_channel_input_session until a
// video session's "ctrl" channel is adopted: the host's picture may show,
// and the user click on it or type, before that channel opens (its opening
// follows the picture's by hundreds of milliseconds at times). Key and
// pointer events sent meanwhile wait for the adoption instead of being
// dropped: at most this many (a run of pointer moves keeps only its last),
// none older than this when handed on. The oldest go first, so what is
// handed on is always the latest stretch of what was sent: a press never
// without the release sent after it.
inline constexpr std::size_t kMaxWaitingEvents = 256;
inline constexpr std::chrono::seconds kWaitingEventLife{2};

// Whether `event` may wait for an awaited session: key and pointer events.
bool waits_for_awaited_session(const InputEvent& event) noexcept;

// SESSION: the current control session, if any, and the events waiting for
// an awaited one. Its lock is held only to copy, store or take a handle or
// to keep an event, never across a wait.
class SessionSlot {
 public:
  using TimePoint = lumaphore::input::Clock::TimePoint;

  SharedControlLink copy() const;
  // Where an event goes: the current session; with none, whether the event
  // was kept for an awaited one.
  struct Handing {
    SharedControlLink link;
    bool kept = false;
  };
  // The current session; with none while a channel session is awaited, a
  // key or pointer `event` (sent at `now`) waits for it.
  Handing copy_or_keep(const InputEvent& event, TimePoint now);
  // Empties the slot and ends a wait (the events waiting are dropped); the
  // session it held, if any.
  SharedControlLink take();
  // Empties the slot, drops any events waiting, and awaits a channel
  // session from now on; the session it held, if any.
  SharedControlLink take_and_await();
  // Stores `link` (releasing the one held before, without a disconnect);
  // ends a wait, dropping the events waiting.
  void store(SharedControlLink link);
  // Stores an adopted session of video session `generation` unless that
  // session is no longer the current one (`current_generation` answers the
  // generation now, read under the slot's lock). The events waiting for it
  // (those not older than kWaitingEventLife at `now`) go first to
  // `hand_on(link, event)`, in the order they were sent, under the slot's
  // lock: a send that finds the session stored comes after them. Whether
  // it stored.
  template <class CurrentGeneration, class HandOn>
  bool store_adopted(SharedControlLink link, std::uint64_t generation, CurrentGeneration current_generation,
                     TimePoint now, HandOn hand_on) {
    SharedControlLink released;
    std::lock_guard lock(mutex_);
    if (generation != current_generation()) return false;
    drop_stale_locked(now);
    for (auto& waiting : waiting_) hand_on(link, std::move(waiting.event));
    end_wait_locked();
    released = std::exchange(link_, std::move(link));
    return true;
  }

 private:
  struct Waiting {
    InputEvent event;
    TimePoint sent;
  };
  void drop_stale_locked(TimePoint now);
  void end_wait_locked();

  mutable std::mutex mutex_;
  SharedControlLink link_;
  bool awaiting_ = false;
  std::deque<Waiting> waiting_;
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
