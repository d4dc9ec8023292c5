// X11 keytap. While forwarding is on the tap holds an active keyboard grab on
// the root window, so every key, system shortcuts included, comes to us
// first; while it is off there is no grab and the keyboard belongs to the
// local desktop. X key codes become Mac key codes, and modifier keys become
// flags-changed events with flags built by our own tracking. Every key event
// is marked taken (the grab took it from the desktop); when the grab ends,
// the keys it took that are still queued are delivered, then the notice that
// the keyboard was given back.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "lumaphore/platform/keytap/keytap.hpp"
#include "lumaphore/platform/keytap/x11_keys.hpp"

namespace lumaphore::platform::keytap {
namespace {

constexpr int kGrabAttempts = 25;
constexpr std::chrono::milliseconds kGrabRetryDelay{20};

class X11Tap final : public Tap {
 public:
  X11Tap(Display* display, std::uint64_t mask, Callback callback)
      : display_(display), mask_(mask), callback_(std::move(callback)) {
    root_ = DefaultRootWindow(display_);
  }

  ~X11Tap() override {
    if (grabbed_) XUngrabKeyboard(display_, CurrentTime);
    XCloseDisplay(display_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  bool attach() override {
    if (pipe2(wake_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_ = {-1, -1};
      return false;
    }
    // Held keys repeat as presses only, as on the system the rules were written for.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    XSelectInput(display_, root_, FocusChangeMask);
    XFlush(display_);
    return true;
  }

  void enable() override { enabled_ = true; }

  SliceResult run_slice(std::chrono::milliseconds limit) override {
    if (!enabled_) return SliceResult::Running;
    if (!sync_grab()) return SliceResult::Disabled;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (!handle(ev)) return SliceResult::Disabled;
      }
      if (!sync_grab()) return SliceResult::Disabled;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return SliceResult::Running;
      std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}}};
      int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return SliceResult::Disabled;
      if (fds[1].revents & POLLIN) {
        drain_wake();
        if (!sync_grab()) return SliceResult::Disabled;
        if (woken_.exchange(false)) return SliceResult::Running;
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return SliceResult::Disabled;
    }
  }

  void forwarding_changed(bool on) override {
    want_grab_.store(on);
    poke();
  }

  void wake() override {
    woken_.store(true);
    poke();
  }

 private:
  void poke() {
    if (wake_[1] < 0) return;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }

  void drain_wake() {
    char buf[64];
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  // Takes or gives back the keyboard to match the forwarding state; false
  // when the keyboard cannot be taken.
  bool sync_grab() {
    const bool want = want_grab_.load();
    if (want == grabbed_) return true;
    if (!want) {
      XUngrabKeyboard(display_, CurrentTime);
      // Once the server has answered, every key the grab took is in our
      // queue: those are delivered (they reach nothing else), then the
      // notice that the keyboard is the desktop's again.
      XSync(display_, False);
      grabbed_ = false;
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        (void)handle(ev);
      }
      KeyEvent notice;
      notice.type = kTypeKeyboardGivenBack;
      (void)callback_(notice);
      return true;
    }
    // Another client may hold the keyboard for a moment (an open menu): retry briefly.
    for (int attempt = 0;; ++attempt) {
      grab_serial_ = NextRequest(display_);
      int status = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (status == GrabSuccess) break;
      if (attempt + 1 >= kGrabAttempts) return false;
      std::this_thread::sleep_for(kGrabRetryDelay);
    }
    grabbed_ = true;
    seed_modifiers();
    return true;
  }

  // Starts tracking from the keys that are down when the grab is taken.
  void seed_modifiers() {
    char keys[32] = {};
    seed_serial_ = NextRequest(display_);
    XQueryKeymap(display_, keys);
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    tracker_.reset((state.locked_mods & LockMask) != 0);
    for (unsigned code = 8; code < 256; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      auto mac = x11_keycode_to_mac(code);
      if (mac && *mac != kMacCapsLock) tracker_.update(*mac, true);
    }
  }

  // False when the grab was taken away from us.
  bool handle(const XEvent& ev) {
    if (ev.type == FocusIn || ev.type == FocusOut) {
      // Focus notices from before our grab (another client's grab ending) say nothing about ours.
      if (grabbed_ && ev.xfocus.mode == NotifyUngrab && ev.xfocus.window == root_ &&
          ev.xfocus.serial >= grab_serial_) {
        grabbed_ = false;
        return false;
      }
      return true;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return true;
    const bool pressed = ev.type == KeyPress;
    const std::uint16_t mac = x11_keycode_to_mac(ev.xkey.keycode).value_or(kUnknownMacKeyCode);
    KeyEvent key;
    key.key_code = mac;
    // Key events come only through the grab.
    key.taken = true;
    if (is_modifier_key(mac)) {
      // A change the key map already showed when the grab was taken has not
      // been reported yet: it is reported even though the tracking knew it.
      const bool seen_in_seed = ev.xkey.serial < seed_serial_;
      if (!tracker_.update(mac, pressed) && !seen_in_seed) return true;
      key.type = kTypeFlagsChanged;
    } else {
      key.type = pressed ? kTypeKeyDown : kTypeKeyUp;
    }
    key.flags = tracker_.flags();
    if (!(mask_ & mask_bit(key.type))) return true;
    // Under the grab the event has already been taken from the desktop:
    // a pass verdict cannot hand it back, so it only means "not forwarded".
    (void)callback_(key);
    return true;
  }

  Display* display_;
  Window root_;
  std::uint64_t mask_;
  Callback callback_;
  std::array<int, 2> wake_{-1, -1};
  std::atomic<bool> want_grab_{false};
  std::atomic<bool> woken_{false};
  bool grabbed_ = false;
  unsigned long grab_serial_ = 0;
  unsigned long seed_serial_ = 0;
  bool enabled_ = false;
  ModifierTracker tracker_;
};

class X11Backend final : public Backend {
 public:
  std::string_view name() const override { return "X11 keyboard grab"; }
  std::string_view create_failure_hint() const override {
    return "no X display could be opened for lumaphore_client (DISPLAY)";
  }
  std::unique_ptr<Tap> create(std::uint64_t event_mask, Callback callback) override {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    return std::make_unique<X11Tap>(display, event_mask, std::move(callback));
  }
};

}  // namespace

Backend& system_backend() {
  static X11Backend backend;
  return backend;
}

}  // namespace lumaphore::platform::keytap
