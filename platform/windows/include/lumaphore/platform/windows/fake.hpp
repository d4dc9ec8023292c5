#pragma once

#include <map>
#include <mutex>

#include "lumaphore/platform/windows/windows.hpp"

namespace lumaphore::platform::windows {

// Scriptable window system for tests; counts window-list queries.
class FakeWindowSystem final : public WindowSystem {
 public:
  void set_windows(std::vector<WindowInfo> windows);
  void set_main_display(std::uint32_t id);
  void set_display(std::uint32_t id, Rect bounds);
  int window_queries() const;

  std::vector<WindowInfo> on_screen_windows() override;
  std::uint32_t main_display() override;
  Rect display_bounds(std::uint32_t display_id) override;

 private:
  mutable std::mutex mu_;
  std::vector<WindowInfo> windows_;
  std::uint32_t main_ = 1;
  std::map<std::uint32_t, Rect> displays_;
  int queries_ = 0;
};

}  // namespace lumaphore::platform::windows
