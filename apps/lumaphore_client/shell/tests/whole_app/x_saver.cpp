#include "x_saver.hpp"

#include <X11/Xlib.h>

namespace lumaphore::whole_app {

bool x_screen_saver(bool on) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XForceScreenSaver(display, on ? ScreenSaverActive : ScreenSaverReset);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

bool x_keyboard_free() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const int status =
      XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return status == GrabSuccess;
}

}  // namespace lumaphore::whole_app
