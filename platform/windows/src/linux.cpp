#include "lumaphore/platform/windows/windows.hpp"

namespace lumaphore::platform::windows {
namespace {

class LinuxWindowSystem final : public WindowSystem {
 public:
  std::vector<WindowInfo> on_screen_windows() override { return {}; }
  std::uint32_t main_display() override { return 0; }
  Rect display_bounds(std::uint32_t) override { return {}; }
};

}  // namespace

WindowSystem& system_windows() {
  static LinuxWindowSystem windows;
  return windows;
}

}  // namespace lumaphore::platform::windows
