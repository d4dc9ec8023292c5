#pragma once

// The on-screen window list and display bounds.

#include <cstdint>
#include <optional>
#include <vector>

namespace lumaphore::platform::windows {

// One on-screen window. A field is absent when the system gives no number for it.
struct WindowInfo {
  std::optional<std::int64_t> layer;
  std::optional<std::int64_t> owner_pid;
  bool operator==(const WindowInfo&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // On-screen windows without desktop elements, front to back.
  virtual std::vector<WindowInfo> on_screen_windows() = 0;
  virtual std::uint32_t main_display() = 0;
  // Bounds of a display in points; an unknown display gives an empty rectangle.
  virtual Rect display_bounds(std::uint32_t display_id) = 0;
};

// This system's implementation. On Linux there is no window list: it is
// empty, and display bounds are empty rectangles.
WindowSystem& system_windows();

}  // namespace lumaphore::platform::windows
