#pragma once

// Posting keyboard, mouse and scroll-wheel events as if they came from the
// local input devices, system-wide or to one process.
//
// Events are built in two steps, as the injection code needs: create (which
// may fail, each kind with its own error), fill in flags and the like, post.
// Every event is created from an event source of a given state id.

#include <cstdint>
#include <optional>
#include <string>

namespace lumaphore::platform::events {

// Event source state ids.
inline constexpr std::int32_t kPrivateState = -1;
inline constexpr std::int32_t kCombinedSessionState = 0;

enum class SourceStatus {
  Ok,
  Failed,       // the system refused (missing permission)
  Unsupported,  // this system cannot inject events at all
};

enum class EventKind { Keyboard, Mouse, Scroll };

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A created event. Fields not used by its kind stay at their defaults.
struct Event {
  EventKind kind = EventKind::Keyboard;
  std::int32_t source_state = kCombinedSessionState;
  std::uint32_t type = 0;          // keyboard: 10 down, 11 up, 12 flags changed; mouse: the mouse type
  std::uint16_t key_code = 0;      // keyboard: Mac virtual key code
  std::u16string unicode;          // keyboard: text carried by the event, UTF-16
  Point location;                  // mouse
  std::uint32_t button = 0;        // mouse: 0 left, 1 right, 2 middle
  std::int64_t click_state = 0;    // mouse: set when above 0
  std::int32_t wheel1 = 0;         // scroll (pixels): vertical
  std::int32_t wheel2 = 0;         // scroll (pixels): horizontal
  std::uint64_t flags = 0;
  bool operator==(const Event&) const = default;
};

enum class Tap { Hid, Session };

class EventSystem {
 public:
  virtual ~EventSystem() = default;
  virtual SourceStatus make_source(std::int32_t state_id) = 0;
  // Creation of each kind of event; nullopt when the system cannot make it.
  virtual std::optional<Event> keyboard_event(std::int32_t state_id, std::uint16_t key_code, bool down) = 0;
  virtual std::optional<Event> mouse_event(std::int32_t state_id, std::uint32_t type, Point location,
                                           std::uint32_t button) = 0;
  virtual std::optional<Event> scroll_event_pixels(std::int32_t state_id, std::int32_t wheel1,
                                                   std::int32_t wheel2) = 0;
  virtual void post(const Event& event, Tap tap) = 0;
  virtual void post_to_process(const Event& event, std::int32_t pid) = 0;
  // The cursor location, read from a fresh event of a combined-session source.
  virtual std::optional<Point> cursor_location() = 0;
};

// This system's implementation. On Linux it injects nothing: every source is Unsupported.
EventSystem& system_events();

}  // namespace lumaphore::platform::events
