#pragma once

// The session grant and whether the viewer is connected.

#include <optional>
#include <string>

#include "lumaphore/app/engine/types.hpp"
#include "lumaphore/toolkit/providers.hpp"

namespace lumaphore::app {

// The grant of the session being shown; absent until a connect.
extern const toolkit::StateProvider<std::optional<engine::ConnectDto>> sessionConnectProvider;
extern const toolkit::StateProvider<bool> sessionConnectedProvider;
// The host's control address (kDefaultHostControlAddr until a grant sets it).
extern const toolkit::StateProvider<std::string> hostAddrProvider;

}  // namespace lumaphore::app
