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
// After logind asks for a lock or a sleep, the keyboard is left to the
// locker that the request starts: until the lock is over, or for this long
// if no other client has taken the keyboard by then (no locker came).
inline constexpr std::chrono::milliseconds kDefaultLockerGrace{5000};

struct X11Settings {
  std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
  std::chrono::milliseconds locker_grace = kDefaultLockerGrace;
};

std::unique_ptr<Backend> make_x11_backend(X11Settings settings);

}  // namespace lumaphore::platform::keytap
