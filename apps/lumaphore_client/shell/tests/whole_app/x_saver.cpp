/*
 * Drives the X server through Xlib: forces the screen saver on or off, records keyboard grabs as
 * one window's focus events show them, and takes such a grab itself. Each piece opens its own
 * display connection, so a watch learns of a holder's grab only through the server. Build the
 * watch before the grab it should record, as the server reports focus changes only once they are
 * selected.
 */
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

struct XGrabWatch::State {
  Display* display = nullptr;
  Window window = None;
  bool watching = false;
  std::string seen;
};

namespace {
// Set while a request of the watch is checked: a window gone meanwhile is an
// answer, not the end of the driver.
bool request_failed = false;
int note_failure(Display*, XErrorEvent*) {
  request_failed = true;
  return 0;
}
}  // namespace

XGrabWatch::XGrabWatch(unsigned long window) : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (state_->display == nullptr) return;
  state_->window = static_cast<Window>(window);
  request_failed = false;
  XErrorHandler previous = XSetErrorHandler(&note_failure);
  XSelectInput(state_->display, state_->window, FocusChangeMask);
  // XSelectInput merely queues its request. This round trip brings back the error for a bad window
  // while note_failure is still installed.
  XSync(state_->display, False);
  XSetErrorHandler(previous);
  state_->watching = !request_failed;
}

XGrabWatch::~XGrabWatch() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XGrabWatch::ok() const { return state_->watching; }

const std::string& XGrabWatch::seen() {
  if (!state_->watching) return state_->seen;
  // XNextEvent blocks on an empty queue, so XPending is asked first.
  while (XPending(state_->display) > 0) {
    XEvent event;
    XNextEvent(state_->display, &event);
    if (event.type != FocusIn && event.type != FocusOut) continue;
    const XFocusChangeEvent& f = event.xfocus;
    // The pointer's part in the focus says nothing about grabs.
    if (f.window != state_->window || f.detail == NotifyPointer) continue;
    // A grab and its release while the window has the focus append "te"; letters pile up across
    // calls.
    if (f.type == FocusOut && f.mode == NotifyGrab) state_->seen += 't';
    if (f.type == FocusIn && f.mode == NotifyUngrab) state_->seen += 'e';
  }
  return state_->seen;
}

struct XKeyboardHolder::State {
  Display* display = nullptr;
  bool holding = false;
};

XKeyboardHolder::XKeyboardHolder() : state_(std::make_unique<State>()) { state_->display = XOpenDisplay(nullptr); }

XKeyboardHolder::~XKeyboardHolder() {
  letGo();
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XKeyboardHolder::ok() const { return state_->display != nullptr; }

bool XKeyboardHolder::grab() {
  if (state_->display == nullptr) return false;
  if (state_->holding) return true;
  const int status = XGrabKeyboard(state_->display, DefaultRootWindow(state_->display), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  // If another client holds the keyboard, this stays false and a later call tries again.
  state_->holding = status == GrabSuccess;
  return state_->holding;
}

void XKeyboardHolder::letGo() {
  if (state_->display == nullptr || !state_->holding) return;
  XUngrabKeyboard(state_->display, CurrentTime);
  // Makes sure the server has handled the release before letGo returns.
  XSync(state_->display, False);
  state_->holding = false;
}

bool XKeyboardHolder::holding() const { return state_->holding; }

}  // namespace lumaphore::whole_app
