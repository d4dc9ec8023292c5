/*
 * Keeps posted events in a list in memory instead of sending them to the system. The three
 * creation calls fill in an Event and pass it through one gate that may refuse it, while both post
 * calls end in one recorder that appends to the list and then runs the test's hook. One mutex
 * guards the settings, the list and the hook. Creating an event adds nothing to the list.
 */
#include "lumaphore/platform/events/fake.hpp"

#include <utility>

namespace lumaphore::platform::events {

// Any id other than kPrivateState sets the shared session status, matching how make_source reads
// it.
void FakeEventSystem::set_source_status(std::int32_t state_id, SourceStatus status) {
  std::lock_guard lock(mu_);
  (state_id == kPrivateState ? private_status_ : session_status_) = status;
}

void FakeEventSystem::fail_creation_when(std::function<bool(const Event&)> refuse) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(refuse);
}

void FakeEventSystem::set_cursor(std::optional<Point> location) {
  std::lock_guard lock(mu_);
  cursor_ = location;
}

std::vector<Posted> FakeEventSystem::posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

std::vector<Posted> FakeEventSystem::take_posted() {
  std::lock_guard lock(mu_);
  // Reading and emptying happen under one lock, so a post from another thread lands either in this
  // batch or in the next, never in both.
  return std::exchange(posted_, {});
}

SourceStatus FakeEventSystem::make_source(std::int32_t state_id) {
  std::lock_guard lock(mu_);
  return state_id == kPrivateState ? private_status_ : session_status_;
}

std::optional<Event> FakeEventSystem::create(Event e) {
  std::lock_guard lock(mu_);
  // The predicate runs with the mutex held, so it must not call back into this object, or it would
  // deadlock.
  if (refuse_ && refuse_(e)) return std::nullopt;
  return e;
}

std::optional<Event> FakeEventSystem::keyboard_event(std::int32_t state_id, std::uint16_t key_code, bool down) {
  Event e;
  e.kind = EventKind::Keyboard;
  e.source_state = state_id;
  e.type = down ? 10 : 11;
  e.key_code = key_code;
  return create(e);
}

std::optional<Event> FakeEventSystem::mouse_event(std::int32_t state_id, std::uint32_t type, Point location,
                                                  std::uint32_t button) {
  Event e;
  e.kind = EventKind::Mouse;
  e.source_state = state_id;
  e.type = type;
  e.location = location;
  e.button = button;
  return create(e);
}

std::optional<Event> FakeEventSystem::scroll_event_pixels(std::int32_t state_id, std::int32_t wheel1,
                                                          std::int32_t wheel2) {
  Event e;
  e.kind = EventKind::Scroll;
  e.source_state = state_id;
  e.type = 22;
  e.wheel1 = wheel1;
  e.wheel2 = wheel2;
  return create(e);
}

void FakeEventSystem::on_post(std::function<void(const Posted&)> hook) {
  std::lock_guard lock(mu_);
  on_post_ = std::move(hook);
}

void FakeEventSystem::post(const Event& event, Tap tap) { record({event, tap, std::nullopt}); }

void FakeEventSystem::post_to_process(const Event& event, std::int32_t pid) { record({event, std::nullopt, pid}); }

void FakeEventSystem::record(const Posted& p) {
  std::function<void(const Posted&)> hook;
  {
    std::lock_guard lock(mu_);
    posted_.push_back(p);
    // The hook is copied under the lock and called after release, so it may call posted() or even
    // post(). A hook that posts is run again for its own event and needs a condition to stop.
    hook = on_post_;
  }
  if (hook) hook(p);
}

std::optional<Point> FakeEventSystem::cursor_location() {
  std::lock_guard lock(mu_);
  return cursor_;
}

}  // namespace lumaphore::platform::events
