#pragma once

// The host's input-method layout as the engine streams it.

#include <string>

#include "lumaphore/toolkit/providers.hpp"

namespace lumaphore::app {

// The engine's input-method state stream (layout names).
extern const toolkit::StreamProvider<std::string> imeStateStreamProvider;
// The newest layout name; "english" while none has arrived.
extern const toolkit::DerivedProvider<std::string> imeActiveLayoutProvider;

}  // namespace lumaphore::app
