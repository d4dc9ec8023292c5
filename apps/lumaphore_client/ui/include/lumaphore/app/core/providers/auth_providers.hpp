#pragma once

// Sign-in state: the coordinator base URL, whether this device is signed in
// and the stored account e-mail (both asked of the engine, again after each
// invalidation).

#include <optional>
#include <string>

#include "lumaphore/toolkit/providers.hpp"

namespace lumaphore::app {

extern const toolkit::StateProvider<std::string> coordinatorUrlProvider;
// Invalidate after sign-in, logout and account deletion.
extern const toolkit::FutureProvider<bool> authLoggedInProvider;
// Invalidate after sign-in and sign-out clean-up.
extern const toolkit::FutureProvider<std::optional<std::string>> authEmailProvider;

}  // namespace lumaphore::app
