// The X server's screen saver and keyboard, driven with Xlib: kept apart from
// the drivers' Qt code (Xlib's macros clash with Qt's names).
#pragma once

namespace lumaphore::whole_app {

// Switches the X server's screen saver on, or off as any input would; false
// when there is no X display.
bool x_screen_saver(bool on);

// Whether another client can take the keyboard now (a grab tried and let go).
bool x_keyboard_free();

}  // namespace lumaphore::whole_app
