// The X server's screen saver, the keyboard grabs of the viewer's keyboard
// tap and another client holding the keyboard, driven and watched with Xlib:
// kept apart from the drivers' Qt code (Xlib's macros clash with Qt's names).
#pragma once

#include <memory>
#include <string>

namespace lumaphore::whole_app {

// Switches the X server's screen saver on, or off as any input would; false
// when there is no X display.
bool x_screen_saver(bool on);

// The keyboard grabs taken and ended while a window has the focus, seen on
// a connection of the driver's own: the server tells the focused window of
// each as a focus change of mode "grab" (taken) or "ungrab" (ended). It only
// looks: unlike a grab tried by the driver, it changes nothing for the
// viewer's tap, which takes a grab that ends for a screen locker's.
class XGrabWatch {
 public:
  // Watches `window` (an X window id) from now on.
  explicit XGrabWatch(unsigned long window);
  ~XGrabWatch();
  XGrabWatch(const XGrabWatch&) = delete;
  XGrabWatch& operator=(const XGrabWatch&) = delete;

  // Whether the display could be opened and the window watched.
  bool ok() const;
  // The grabs' comings and goings seen so far, in order: 't' a grab taken,
  // 'e' one ended.
  const std::string& seen();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Another client holding the keyboard (an open menu, a password prompt), on
// a connection of the driver's own. Its grab's end is seen by the viewer's
// tap as another client letting go, which is the point: only for a step
// that means to hold the keyboard, never as a probe.
class XKeyboardHolder {
 public:
  XKeyboardHolder();
  ~XKeyboardHolder();  // lets go first
  XKeyboardHolder(const XKeyboardHolder&) = delete;
  XKeyboardHolder& operator=(const XKeyboardHolder&) = delete;

  // Whether the display could be opened.
  bool ok() const;
  // One try to grab the keyboard (on the root window); false while another
  // client holds it.
  bool grab();
  // Lets the keyboard go, if held; the server has taken it in on return.
  void letGo();
  bool holding() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumaphore::whole_app
