#include "lumaphore/platform/windows/fake.hpp"

namespace lumaphore::platform::windows {

void FakeWindowSystem::set_windows(std::vector<WindowInfo> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}

void FakeWindowSystem::set_main_display(std::uint32_t id) {
  std::lock_guard lock(mu_);
  main_ = id;
}

void FakeWindowSystem::set_display(std::uint32_t id, Rect bounds) {
  std::lock_guard lock(mu_);
  displays_[id] = bounds;
}

int FakeWindowSystem::window_queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::vector<WindowInfo> FakeWindowSystem::on_screen_windows() {
  std::lock_guard lock(mu_);
  queries_++;
  return windows_;
}

std::uint32_t FakeWindowSystem::main_display() {
  std::lock_guard lock(mu_);
  return main_;
}

Rect FakeWindowSystem::display_bounds(std::uint32_t display_id) {
  std::lock_guard lock(mu_);
  auto it = displays_.find(display_id);
  return it == displays_.end() ? Rect{} : it->second;
}

}  // namespace lumaphore::platform::windows
