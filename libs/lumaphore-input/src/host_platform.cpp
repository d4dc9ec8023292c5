#include "lumaphore/input/host_platform.hpp"

#include <atomic>

namespace lumaphore::input {
namespace {

std::atomic<platform::events::EventSystem*> g_events{nullptr};
std::atomic<platform::windows::WindowSystem*> g_windows{nullptr};
std::atomic<platform::process::ProcessInfo*> g_process{nullptr};

}  // namespace

platform::events::EventSystem& host_events() {
  auto* p = g_events.load();
  return p ? *p : platform::events::system_events();
}

platform::windows::WindowSystem& host_windows() {
  auto* p = g_windows.load();
  return p ? *p : platform::windows::system_windows();
}

platform::process::ProcessInfo& host_process() {
  auto* p = g_process.load();
  return p ? *p : platform::process::system_process();
}

void set_host_platform(const HostPlatform& platform) {
  g_events.store(platform.events);
  g_windows.store(platform.windows);
  g_process.store(platform.process);
}

}  // namespace lumaphore::input
