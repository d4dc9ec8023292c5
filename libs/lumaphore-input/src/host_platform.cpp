/*
 * Hands out the operating system services used by this library, each from a replaceable pointer
 * that falls back to the real system object when null. Each accessor loads its pointer once, so
 * the null test and the dereference see the same object.
 */
#include "lumaphore/input/host_platform.hpp"

#include <atomic>

namespace lumaphore::input {
namespace {

std::atomic<platform::events::EventSystem*> g_events{nullptr};
std::atomic<platform::windows::WindowSystem*> g_windows{nullptr};
std::atomic<platform::process::ProcessInfo*> g_process{nullptr};
std::atomic<platform::input_sources::InputSources*> g_input_sources{nullptr};
std::atomic<platform::pasteboard::Pasteboard*> g_pasteboard{nullptr};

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

platform::input_sources::InputSources& host_input_sources() {
  auto* p = g_input_sources.load();
  return p ? *p : platform::input_sources::system_input_sources();
}

platform::pasteboard::Pasteboard& host_pasteboard() {
  auto* p = g_pasteboard.load();
  return p ? *p : platform::pasteboard::system_pasteboard();
}

// A null field restores the system service. The objects aren't owned and must outlive every
// reference already handed out, such as the one SystemClipboard keeps from its constructor. The
// five stores are separate, so a reader running alongside can see old and new services mixed.
void set_host_platform(const HostPlatform& platform) {
  g_input_sources.store(platform.input_sources);
  g_pasteboard.store(platform.pasteboard);
  g_events.store(platform.events);
  g_windows.store(platform.windows);
  g_process.store(platform.process);
}

}  // namespace lumaphore::input
