#pragma once

// The X11 keyboard grab's settings, and a backend made with settings of its
// own (tests); system_backend() is one with the defaults.

#include <chrono>
#include <memory>

#include "lumaphore/platform/keytap/keytap.hpp"

namespace lumaphore::platform::keytap {

// No local input for this long (the X server's idle time) gives the keyboard
// back to the desktop: well below the shortest idle lock a desktop offers
// (one minute), so that its locker finds the keyboard free.
inline constexpr std::chrono::milliseconds kDefaultIdleLimit{30000};

struct X11Settings {
  std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
};

std::unique_ptr<Backend> make_x11_backend(X11Settings settings);

}  // namespace lumaphore::platform::keytap
