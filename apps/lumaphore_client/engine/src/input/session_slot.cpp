/*
 * Keeps the current control session and the events waiting for one behind a single lock, and
 * passes the host's input-method state on to its streams. take_and_await opens the wait and
 * copy_or_keep then gathers events; storing or taking a session ends it. The input-method hub has
 * a lock of its own.
 */
#include "input/session_slot.hpp"

#include "bridge/api.hpp"

namespace lumaphore::engine::input {

namespace {

bool is_pointer_move(const InputEvent& event) noexcept {
  const auto* mouse = event.get_if<protocol::MouseEvent>();
  return mouse != nullptr && mouse->kind == protocol::MouseKind::Move;
}

}  // namespace

bool waits_for_awaited_session(const InputEvent& event) noexcept {
  return event.is<protocol::ScanCodeEvent>() || event.is<protocol::MouseEvent>();
}

SharedControlLink SessionSlot::copy() const {
  std::lock_guard lock(mutex_);
  return link_;
}

SessionSlot::Handing SessionSlot::copy_or_keep(const InputEvent& event, TimePoint now) {
  std::lock_guard lock(mutex_);
  // A null link with false tells the caller that the event was not kept: no session is awaited, or
  // the event is of a kind that does not wait.
  if (link_ || !awaiting_ || !waits_for_awaited_session(event)) return {link_, false};
  drop_stale_locked(now);
  // Only a move directly behind another replaces it: move, move, press, move is kept as move,
  // press, move, so the press keeps its position.
  if (is_pointer_move(event) && !waiting_.empty() && is_pointer_move(waiting_.back().event)) {
    waiting_.back() = Waiting{event, now};
  } else {
    if (waiting_.size() >= kMaxWaitingEvents) waiting_.pop_front();
    waiting_.push_back(Waiting{event, now});
  }
  return {nullptr, true};
}

SharedControlLink SessionSlot::take() {
  std::lock_guard lock(mutex_);
  end_wait_locked();
  return std::exchange(link_, nullptr);
}

SharedControlLink SessionSlot::take_and_await() {
  std::lock_guard lock(mutex_);
  end_wait_locked();
  awaiting_ = true;
  return std::exchange(link_, nullptr);
}

void SessionSlot::store(SharedControlLink link) {
  // Declared before the lock, so it is destroyed after the mutex is released: letting go of the
  // old session never runs under the lock.
  SharedControlLink released;
  std::lock_guard lock(mutex_);
  end_wait_locked();
  released = std::exchange(link_, std::move(link));
}

void SessionSlot::drop_stale_locked(TimePoint now) {
  while (!waiting_.empty() && now - waiting_.front().sent > kWaitingEventLife) waiting_.pop_front();
}

void SessionSlot::end_wait_locked() {
  awaiting_ = false;
  waiting_.clear();
}

SessionSlot& session_slot() {
  static auto* slot = new SessionSlot();  // lives for the process
  return *slot;
}

void ImeStateHub::broadcast(protocol::ImeLayout layout) {
  std::lock_guard lock(mutex_);
  last_ = std::string(protocol::lower_name(layout));
  add_to_all(sinks_, last_);
}

void ImeStateHub::add_sink(bridge::StreamSink<std::string> sink) {
  // Held over both steps, so no broadcast can fall between the first state and the registration.
  std::lock_guard lock(mutex_);
  (void)sink.add(last_);  // the sink stays even when this first add fails
  sinks_.push_back(std::move(sink));
}

std::string ImeStateHub::last_state() const {
  std::lock_guard lock(mutex_);
  return last_;
}

ImeStateHub& ime_hub() {
  static auto* hub = new ImeStateHub();  // lives for the process
  return *hub;
}

void broadcast_state(protocol::ImeLayout layout) { ime_hub().broadcast(layout); }

}  // namespace lumaphore::engine::input

namespace lumaphore::engine::api {

void ime_state_stream(stream<text> sink) { input::ime_hub().add_sink(std::move(sink)); }

}  // namespace lumaphore::engine::api
