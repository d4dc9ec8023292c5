/*
 * Turns pointer events with coordinates from 0 to 65535 into macOS mouse and scroll events on a
 * chosen display. inject_mouse passes moves and buttons to inject_pointer and handles scrolling
 * itself, after a move to the event's position. The shared PointerState remembers the held button,
 * which turns moves into drags, and the last press, which lets close presses count as
 * multi-clicks. Events also carry the modifier flags of the keys that inject.cpp tracks as held.
 */
#include "lumaphore/input/mouse.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/host_platform.hpp"

namespace lumaphore::input {

namespace ev = platform::events;
using protocol::MouseButton;
using protocol::MouseKind;

namespace {

constexpr std::uint32_t kScrollWheelType = 22;
constexpr std::uint32_t kMouseMovedType = 5;

struct Press {
  Clock::TimePoint time;
  MouseButton button;
  ev::Point position;
};

struct PointerState {
  std::mutex mu;
  std::optional<Press> last_press;
  // Count given to the latest press, kept so that its release can repeat it.
  std::int64_t click_count = 0;
  // Holds one button only; pressing a second one replaces the first.
  std::optional<MouseButton> held;
};

PointerState& pointer() {
  static PointerState* s = new PointerState;  // never destroyed: injectors may run until exit
  return *s;
}

std::atomic<std::uint32_t> g_pointer_display{0};

platform::windows::Rect pointer_display_bounds() {
  auto& windows = host_windows();
  std::uint32_t id = g_pointer_display.load();
  // 0 stands for the main display, which is looked up on each call and so follows a change of main
  // display.
  if (id == 0) id = windows.main_display();
  return windows.display_bounds(id);
}

std::uint32_t type_for(MouseKind kind, MouseButton button) {
  switch (kind) {
    case MouseKind::Down:
      // CGEventType values; a button that is neither left nor right uses the "other" types.
      return button == MouseButton::Left ? 1 : button == MouseButton::Right ? 3 : 25;
    case MouseKind::Up:
      return button == MouseButton::Left ? 2 : button == MouseButton::Right ? 4 : 26;
    case MouseKind::Scroll:
      return kScrollWheelType;
    case MouseKind::Move:
      break;
  }
  return kMouseMovedType;
}

std::uint32_t drag_type(MouseButton held) {
  return held == MouseButton::Left ? 6 : held == MouseButton::Right ? 7 : 27;
}

std::int32_t wheel(std::int32_t steps) {
  // Multiplied in 64 bits and then clamped, so a huge step count ends at the limit and does not
  // wrap to the opposite direction.
  const std::int64_t v = static_cast<std::int64_t>(steps) * kPixelsPerScrollStep;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

InjectResult inject_pointer(const MouseEvent& event) {
  const auto bounds = pointer_display_bounds();
  // On a display 1920 wide starting at x = -1920, event.x 0 maps to -1920 and 65535 maps to 0.
  const ev::Point at{event.x / 65535.0 * bounds.width + bounds.x, event.y / 65535.0 * bounds.height + bounds.y};

  std::uint32_t type;
  std::int64_t clicks = 0;
  {
    auto& p = pointer();
    std::lock_guard lock(p.mu);
    switch (event.kind) {
      case MouseKind::Move:
        type = p.held ? drag_type(*p.held) : kMouseMovedType;
        break;
      case MouseKind::Down: {
        const auto now = input_clock().now();
        clicks = 1;
        if (p.last_press && p.last_press->button == event.button) {
          // A clock reading earlier than the last press counts as no time passed.
          const auto elapsed = now > p.last_press->time ? now - p.last_press->time : Clock::Duration::zero();
          const double distance = std::hypot(at.x - p.last_press->position.x, at.y - p.last_press->position.y);
          // Each press is compared with the one just before it, so quick presses of one button in
          // one place count 1, 2, 3. A pause, a larger distance or another button starts again at
          // 1.
          if (elapsed <= kMultiClickInterval && distance <= kMultiClickDistance) clicks = p.click_count + 1;
        }
        p.last_press = Press{now, event.button, at};
        p.click_count = clicks;
        p.held = event.button;
        type = type_for(event.kind, event.button);
        break;
      }
      case MouseKind::Up:
        // Releasing a different button does not end the drag.
        if (p.held == event.button) p.held.reset();
        // A release repeats the count of its press, and is at least 1 even if no press was seen.
        clicks = p.click_count < 2 ? 1 : p.click_count;
        type = type_for(event.kind, event.button);
        break;
      case MouseKind::Scroll:
      default:
        p.held.reset();
        type = kScrollWheelType;
        break;
    }
  }

  LUMAPHORE_TRY(const std::int32_t source, clean_cgevent_source());
  auto e = host_events().mouse_event(source, type, at, static_cast<std::uint32_t>(event.button));
  if (!e) return Err{InjectError::post_failed("CGEvent mouse creation failed")};
  e->flags = current_held_cg_flags();
  // Moves leave clicks at 0 and so keep the event's own click state.
  if (clicks > 0) e->click_state = clicks;
  host_events().post(*e, ev::Tap::Hid);
  return {};
}

InjectResult inject_mouse(const MouseEvent& event) {
  if (event.kind != MouseKind::Scroll) return inject_pointer(event);
  // Returns before the pointer is moved or a held button is forgotten.
  if (event.scroll_x == 0 && event.scroll_y == 0) return {};
  // Forgets the held button so that the move below is sent as a plain move, not a drag.
  reset_pointer_state();
  MouseEvent move = event;
  move.kind = MouseKind::Move;
  // The scroll event is given no position, so the pointer has to be in place first.
  LUMAPHORE_TRY_VOID(inject_pointer(move));
  LUMAPHORE_TRY(const std::int32_t source, clean_cgevent_source());
  auto e = host_events().scroll_event_pixels(source, wheel(event.scroll_y), wheel(event.scroll_x));
  if (!e) return Err{InjectError::post_failed("CGEvent scroll creation failed")};
  e->flags = current_held_cg_flags();
  host_events().post(*e, ev::Tap::Session);
  return {};
}

// Reverses the mapping in inject_pointer; nullopt also means that the cursor is outside the chosen
// display.
std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_position() {
  auto& events = host_events();
  if (events.make_source(ev::kCombinedSessionState) != ev::SourceStatus::Ok) return std::nullopt;
  const auto location = events.cursor_location();
  if (!location) return std::nullopt;
  const auto b = pointer_display_bounds();
  const double fx = (location->x - b.x) / b.width;
  const double fy = (location->y - b.y) / b.height;
  // Also false for NaN (an empty display).
  if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1)) return std::nullopt;
  auto norm = [](double f) {
    // Rounds to the nearest step: the middle of the display is 32767.5 and becomes 32768.
    return static_cast<std::uint16_t>(std::clamp(std::round(f * 65535.0), 0.0, 65535.0));
  };
  return std::pair{norm(fx), norm(fy)};
}

// Keeps the click history, unlike reset_pointer_state_fully, so a scroll between two presses does
// not by itself break a double click.
void reset_pointer_state() {
  auto& p = pointer();
  std::lock_guard lock(p.mu);
  p.held.reset();
}

void reset_pointer_state_fully() {
  auto& p = pointer();
  std::lock_guard lock(p.mu);
  p.held.reset();
  p.last_press.reset();
  p.click_count = 0;
}

void set_pointer_display(std::optional<std::uint32_t> display_id) { g_pointer_display.store(display_id.value_or(0)); }

}  // namespace lumaphore::input
