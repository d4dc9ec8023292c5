#pragma once

// The platform services the host-side input functions run on. Each is the
// system's own unless a test installed a fake.

#include "lumaphore/platform/events/events.hpp"
#include "lumaphore/platform/input_sources/input_sources.hpp"
#include "lumaphore/platform/pasteboard/pasteboard.hpp"
#include "lumaphore/platform/process/process.hpp"
#include "lumaphore/platform/windows/windows.hpp"

namespace lumaphore::input {

struct HostPlatform {
  platform::events::EventSystem* events = nullptr;
  platform::windows::WindowSystem* windows = nullptr;
  platform::process::ProcessInfo* process = nullptr;
  platform::input_sources::InputSources* input_sources = nullptr;
  platform::pasteboard::Pasteboard* pasteboard = nullptr;
};

// The services in use, system defaults filled in.
platform::events::EventSystem& host_events();
platform::windows::WindowSystem& host_windows();
platform::process::ProcessInfo& host_process();
platform::input_sources::InputSources& host_input_sources();
platform::pasteboard::Pasteboard& host_pasteboard();

// Null members restore the system's service. Services must outlive their use.
void set_host_platform(const HostPlatform& platform);

}  // namespace lumaphore::input
