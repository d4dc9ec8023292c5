#include "input/session_slot.hpp"

#include "bridge/api.hpp"

namespace lumaphore::engine::input {

SharedControlLink SessionSlot::copy() const {
  std::lock_guard lock(mutex_);
  return link_;
}

SharedControlLink SessionSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(link_, nullptr);
}

void SessionSlot::store(SharedControlLink link) {
  SharedControlLink released;
  std::lock_guard lock(mutex_);
  released = std::exchange(link_, std::move(link));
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
