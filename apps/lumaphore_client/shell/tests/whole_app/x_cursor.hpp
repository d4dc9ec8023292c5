// The pointer image the X server shows now, read with XFixes: kept apart from
// the drivers' Qt code (Xlib's macros clash with Qt's names).
#pragma once

#include <optional>

namespace lumaphore::whole_app {

// The number of pixels of the pointer's current image that are not fully
// transparent (0: a hidden pointer), or nothing when the server cannot say.
std::optional<int> x_pointer_visible_pixels();

}  // namespace lumaphore::whole_app
