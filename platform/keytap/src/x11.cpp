// X11 keytap. While forwarding is on the tap holds an active keyboard grab on
// the root window, so every key, system shortcuts included, comes to us
// first; while it is off there is no grab and the keyboard belongs to the
// local desktop. X key codes become Mac key codes, and modifier keys become
// flags-changed events with flags built by our own tracking. Every key event
// is marked taken (the grab took it from the desktop); when the grab ends,
// the keys it took that are still queued are delivered, then the notice that
// the keyboard was given back.
//
// The tap also watches the window that had the focus when it took the grab
// (key and focus events, selected on its own connection beside the
// window's owner): keys that window gets after the focus comes back and
// before the grab takes effect again are delivered as the grab's first (see
// FocusGap).
//
// The grab is given back so that a screen locker can take the keyboard:
// while the screen saver is on (the MIT-SCREEN-SAVER extension's notices),
// once the X server has seen no local input for the idle limit (before a
// desktop's own idle lock), and when logind asks this session to lock or the
// system to sleep. The window keeps the focus meanwhile, so forwarding stays
// on. The grab is taken again once the screen saver is off and the window is
// used: it gets the focus (a locker's grab ending gives it back), a key or a
// click, or forwarding is switched on again. The keys it gets before that
// are the gap's, as after a focus change. With no window to watch (the focus
// None or PointerRoot), any local key or click, or the end of another
// client's grab, takes it again.
//
// Only a key the host was told is down is reported up when it is let go:
// not one the notice of giving the keyboard back let go already, nor one
// whose press reached the desktop.

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>
#include <spdlog/spdlog.h>
#include <xcb/xcb.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "logind_watch.hpp"
#include "lumaphore/platform/keytap/keytap.hpp"
#include "lumaphore/platform/keytap/x11.hpp"
#include "lumaphore/platform/keytap/x11_keys.hpp"

namespace lumaphore::platform::keytap {
namespace {

constexpr int kGrabAttempts = 25;
constexpr std::chrono::milliseconds kGrabRetryDelay{20};
// What the tap selects on the watched window.
constexpr long kWatchedWindowEvents = KeyPressMask | KeyReleaseMask | FocusChangeMask;
// Windows climbed at most from the watched window to its top-level one.
constexpr int kMaxWindowDepth = 64;

using Clock = std::chrono::steady_clock;

class X11Tap final : public Tap {
 public:
  X11Tap(Display* display, std::uint64_t mask, Callback callback, X11Settings settings)
      : display_(display), mask_(mask), callback_(std::move(callback)), settings_(settings) {
    root_ = DefaultRootWindow(display_);
  }

  ~X11Tap() override {
    // Before anything it pokes goes.
    logind_.reset();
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
    watch_screen_saver();
    find_raw_input();
    XFlush(display_);
    logind_ = std::make_unique<LogindWatch>([this](LogindNotice notice) {
      if (notice != LogindNotice::LockRequested) return;
      lock_requests_.fetch_add(1);
      poke();
    });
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
      // Taking the grab waits for the server's answers, and Xlib queues the
      // events that come meanwhile: those are read now, not after the poll.
      if (XQLength(display_) > 0) continue;
      const auto now = Clock::now();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (left.count() <= 0) return SliceResult::Running;
      auto wait = left;
      if (watching_idle()) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(next_idle_look_ - now));
      wait = std::max(wait, std::chrono::milliseconds(0));
      // What the tap asked meanwhile (a selection) takes effect before it waits.
      XFlush(display_);
      std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}}};
      int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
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
    if (on) switched_on_.fetch_add(1);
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

  // Takes or gives back the keyboard to match the forwarding state and what
  // a locker needs; false when the keyboard cannot be taken. While it is
  // held back, local keys and clicks are watched for the user's return.
  bool sync_grab() {
    const bool ok = take_or_give_back();
    select_raw_input(ok && !grabbed_ && hold_.holding() && want_grab_.load());
    return ok;
  }

  bool take_or_give_back() {
    const unsigned switched_on = switched_on_.load();
    if (switched_on != switched_on_seen_) {
      switched_on_seen_ = switched_on;
      hold_.window_used();
    }
    const unsigned lock_requests = lock_requests_.load();
    if (lock_requests != lock_requests_seen_) {
      lock_requests_seen_ = lock_requests;
      if (want_grab_.load()) hold_.give_back();
    }
    look_at_idle_time();
    const bool want = want_grab_.load() && !hold_.holding();
    if (want == grabbed_) return true;
    if (!want) {
      XUngrabKeyboard(display_, CurrentTime);
      // Held back for a locker: the user's return is watched for from the
      // moment the keyboard is the desktop's.
      select_raw_input(hold_.holding());
      // Once the server has answered, every key the grab took is in our
      // queue: those are delivered (they reach nothing else), then the
      // notice that the keyboard is the desktop's again.
      XSync(display_, False);
      grabbed_ = false;
      // Keys the watched window gets from now on are the desktop's until it
      // gets the focus again (or, given back for a locker, until the window
      // is the user's again: see below).
      gap_.grab_given_back();
      // The focus notices of this ungrab are read here: they tell of no
      // other client's grab ending.
      own_ungrab_ = true;
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        (void)handle(ev);
      }
      own_ungrab_ = false;
      host_keys_.given_back();
      KeyEvent notice;
      notice.type = kTypeKeyboardGivenBack;
      (void)callback_(notice);
      // Held back while the screen saver is off (no input for a while, a
      // lock or a sleep coming): a key the window that kept the focus gets
      // is the user's, for the host, and takes the grab again.
      if (hold_.window_keys_are_hosts() && watched_focused_ && want_grab_.load()) open_gap();
      return true;
    }
    // Another client may hold the keyboard for a moment (an open menu): retry
    // briefly. A screen locker may still hold it after a hold: the tap tries
    // once and waits for the window to be used again.
    const int attempts = hold_.after_hold() ? 1 : kGrabAttempts;
    for (int attempt = 0;; ++attempt) {
      grab_serial_ = NextRequest(display_);
      int status = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (status == GrabSuccess) break;
      if (attempt + 1 >= attempts) return hold_.grab_failed();
      std::this_thread::sleep_for(kGrabRetryDelay);
    }
    hold_.grab_taken();
    next_idle_look_ = Clock::now();
    // The grab's answer has come, so every event from before it took
    // effect is queued: the watched window's keys and focus changes among
    // them say which keys of the gap are the host's, and those come first.
    while (XPending(display_) > 0) {
      XEvent ev;
      XPeekEvent(display_, &ev);
      if (ev.xany.serial >= grab_serial_) break;
      XNextEvent(display_, &ev);
      (void)handle(ev);
    }
    grabbed_ = true;
    for (KeyEvent& key : gap_.grab_taken()) deliver(key);
    watch_focus_window();
    seed_modifiers();
    return true;
  }

  // Watches the window that has the focus now, the one the grab takes the
  // keys from. The selection is a checked request on the connection's XCB
  // side: a window destroyed meanwhile is an answer, not a fatal Xlib error.
  void watch_focus_window() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    watched_focused_ = watched_ != None && focus == watched_;
    if (focus == watched_ || focus == None || focus == PointerRoot || focus == root_) return;
    if (watched_ != None) (void)select_events(watched_, NoEventMask);
    watched_ = select_events(focus, kWatchedWindowEvents) ? focus : None;
    watched_focused_ = watched_ != None;
    gap_ = FocusGap{};
    // Xlib learns the requests sent around it only at its own next request:
    // one now, so the serials it numbers requests with stay right.
    XSync(display_, False);
  }

  bool select_events(Window window, long mask) {
    xcb_connection_t* conn = XGetXCBConnection(display_);
    const std::uint32_t value = static_cast<std::uint32_t>(mask);
    xcb_void_cookie_t cookie =
        xcb_change_window_attributes_checked(conn, static_cast<xcb_window_t>(window), XCB_CW_EVENT_MASK, &value);
    xcb_generic_error_t* error = xcb_request_check(conn, cookie);
    if (error == nullptr) return true;
    std::free(error);
    return false;
  }

  // A focus change of the watched window. A grab's comings and goings
  // (modes Grab and Ungrab) move no focus, though the end of another
  // client's grab hands the window its keys again; the pointer's part in
  // focus says nothing.
  void watched_focus(const XFocusChangeEvent& f) {
    if (f.detail == NotifyPointer) return;
    if (f.type == FocusIn && f.mode == NotifyUngrab && !own_ungrab_) hold_.window_used();
    if (f.mode != NotifyNormal && f.mode != NotifyWhileGrabbed) return;
    if (f.type == FocusIn) {
      watched_focused_ = true;
      hold_.window_used();
      open_gap();
    } else if (f.detail != NotifyInferior) {
      watched_focused_ = false;
      gap_.focus_changed(false);
    }
  }

  // Keys the watched window gets from now on are the host's, held until
  // the grab is in effect.
  void open_gap() {
    // Without the grab, the keys the window gets are tracked from the keys down now.
    if (!grabbed_ && !gap_.open()) seed_modifiers();
    gap_.focus_changed(true);
  }

  // Selects the screen saver's notices, whose extension also tells the
  // server's idle time; where the server has no such extension, only logind
  // takes the grab back.
  void watch_screen_saver() {
    int error_base = 0;
    if (!XScreenSaverQueryExtension(display_, &saver_event_base_, &error_base)) {
      saver_event_base_ = -1;
      spdlog::warn("X11 keyboard grab: the X server has no MIT-SCREEN-SAVER extension; neither its screen saver nor "
                   "a spell without local input gives the keyboard back");
      return;
    }
    XScreenSaverSelectInput(display_, root_, ScreenSaverNotifyMask);
    XScreenSaverInfo info{};
    if (XScreenSaverQueryInfo(display_, root_, &info) && info.state == ScreenSaverOn) {
      (void)hold_.saver_changed(true, grabbed_, watched_ != None);
    }
  }

  // The screen saver came on or went off. The window that kept the focus
  // gets the keys until the grab is back.
  void saver_changed(const XScreenSaverNotifyEvent& n) {
    const bool on = n.state == ScreenSaverOn || n.state == ScreenSaverCycle;
    if (on && grabbed_) spdlog::info("X11 keyboard grab: the X screen saver came on; the keyboard is given back");
    if (hold_.saver_changed(on, grabbed_, watched_ != None) && watched_focused_ && want_grab_.load()) open_gap();
  }

  // The X server's idle time is looked at while the grab is held.
  bool watching_idle() const { return grabbed_ && saver_event_base_ >= 0; }

  // No local input for the idle limit: the keyboard goes back to the
  // desktop, before its own idle lock wants it. The server is asked only
  // when the limit could have passed since the last answer.
  void look_at_idle_time() {
    if (!watching_idle()) return;
    const auto now = Clock::now();
    if (now < next_idle_look_) return;
    XScreenSaverInfo info{};
    if (!XScreenSaverQueryInfo(display_, root_, &info)) {
      next_idle_look_ = now + settings_.idle_limit;
      return;
    }
    const std::chrono::milliseconds idle{info.idle};
    if (idle < settings_.idle_limit) {
      next_idle_look_ = now + (settings_.idle_limit - idle);
      return;
    }
    spdlog::info("X11 keyboard grab: no local input for {} ms; the keyboard is given back", idle.count());
    hold_.give_back();
  }

  // Finds the XInput2 extension, whose raw events tell of local keys and
  // clicks wherever they go: from version 2.1 on, whatever grab is active,
  // and of every device through its master.
  void find_raw_input() {
    int event_base = 0, error_base = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
        XIQueryVersion(display_, &major, &minor) != Success || (major == 2 && minor < 1)) {
      xi_opcode_ = -1;
    }
  }

  // Raw key presses and clicks are selected while the keyboard is held back.
  void select_raw_input(bool on) {
    if (xi_opcode_ < 0 || on == raw_selected_) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawButtonPress);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, root_, &mask, 1);
    raw_selected_ = on;
  }

  // A local key or click while the keyboard is held back. With a window
  // watched, a click into it is the window's use (its keys are seen as the
  // gap's); with none, any key or click is the user's.
  void raw_input(int type) {
    if (grabbed_ || !hold_.holding()) return;
    if (watched_ == None) {
      hold_.window_used();
    } else if (type == XI_RawButtonPress && watched_focused_ && pointer_in_watched()) {
      hold_.window_used();
    }
  }

  // Whether the pointer is over the watched window's top-level window (or
  // its frame). Asked on the connection's XCB side: a window destroyed
  // meanwhile is an answer, not a fatal Xlib error.
  bool pointer_in_watched() {
    xcb_connection_t* conn = XGetXCBConnection(display_);
    xcb_window_t under = XCB_NONE;
    if (auto* p = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, static_cast<xcb_window_t>(root_)), nullptr)) {
      under = p->child;
      std::free(p);
    }
    bool in = false;
    auto window = static_cast<xcb_window_t>(watched_);
    for (int depth = 0; under != XCB_NONE && depth < kMaxWindowDepth; ++depth) {
      if (window == under) {
        in = true;
        break;
      }
      auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr);
      if (tree == nullptr) break;
      window = tree->parent;
      std::free(tree);
      if (window == XCB_NONE || window == static_cast<xcb_window_t>(root_)) break;
    }
    // Xlib numbers its requests right again (see watch_focus_window).
    XSync(display_, False);
    return in;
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
    if (saver_event_base_ >= 0 && ev.type == saver_event_base_ + ScreenSaverNotify) {
      saver_changed(reinterpret_cast<const XScreenSaverNotifyEvent&>(ev));
      return true;
    }
    if (ev.type == GenericEvent && xi_opcode_ >= 0 && ev.xcookie.extension == xi_opcode_) {
      raw_input(ev.xcookie.evtype);
      return true;
    }
    if ((ev.type == FocusIn || ev.type == FocusOut) && watched_ != None && ev.xfocus.window == watched_) {
      watched_focus(ev.xfocus);
      return true;
    }
    if (ev.type == FocusIn || ev.type == FocusOut) {
      // Focus notices from before our grab (another client's grab ending) say nothing about ours.
      if (grabbed_ && ev.xfocus.mode == NotifyUngrab && ev.xfocus.window == root_ &&
          ev.xfocus.serial >= grab_serial_) {
        grabbed_ = false;
        return false;
      }
      // With no window watched, the end of another client's grab (a
      // locker's) is all that says the keyboard is where the user left it.
      if (!grabbed_ && !own_ungrab_ && watched_ == None && ev.type == FocusIn && ev.xfocus.mode == NotifyUngrab &&
          ev.xfocus.window == root_) {
        hold_.window_used();
      }
      return true;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return true;
    if (ev.xkey.window != root_) {
      // A key the watched window got, never one the grab took.
      if (ev.xkey.window != watched_ || !gap_.open()) return true;
      if (auto key = translate(ev.xkey)) gap_.window_key(*key);
      hold_.window_used();
      return true;
    }
    // Under the grab the event has already been taken from the desktop:
    // a pass verdict cannot hand it back, so it only means "not forwarded".
    if (auto key = translate(ev.xkey)) deliver(*key);
    return true;
  }

  // Hands a key event to the callback, unless it lets go of a key the host
  // let go of already when the keyboard was given back.
  void deliver(KeyEvent& key) {
    if (host_keys_.deliver(key)) (void)callback_(key);
  }

  // The event of a key press or release, none when it reports nothing.
  std::optional<KeyEvent> translate(const XKeyEvent& xkey) {
    const bool pressed = xkey.type == KeyPress;
    const std::uint16_t mac = x11_keycode_to_mac(xkey.keycode).value_or(kUnknownMacKeyCode);
    KeyEvent key;
    key.key_code = mac;
    // Taken by the grab, or got by the watched window where nothing else
    // forwards it: either way the tap's to deliver.
    key.taken = true;
    if (is_modifier_key(mac)) {
      // A change the key map already showed when the tracking was seeded has
      // not been reported yet: it is reported even though the tracking knew it.
      const bool seen_in_seed = xkey.serial < seed_serial_;
      if (!tracker_.update(mac, pressed) && !seen_in_seed) return std::nullopt;
      key.type = kTypeFlagsChanged;
    } else {
      key.type = pressed ? kTypeKeyDown : kTypeKeyUp;
    }
    key.flags = tracker_.flags();
    if (!(mask_ & mask_bit(key.type))) return std::nullopt;
    return key;
  }

  Display* display_;
  Window root_;
  std::uint64_t mask_;
  Callback callback_;
  X11Settings settings_;
  std::array<int, 2> wake_{-1, -1};
  std::atomic<bool> want_grab_{false};
  std::atomic<bool> woken_{false};
  bool grabbed_ = false;
  Window watched_ = None;  // the focus window at the last grab
  bool watched_focused_ = false;
  FocusGap gap_;
  HostKeys host_keys_;
  // Forwarding switched on so many times; on the tap's thread, how many it has seen.
  std::atomic<unsigned> switched_on_{0};
  unsigned switched_on_seen_ = 0;
  int saver_event_base_ = -1;  // -1: the server has no screen-saver extension
  LockerHold hold_;
  Clock::time_point next_idle_look_{};  // when the idle time may next have reached the limit
  bool own_ungrab_ = false;             // reading the events of our own ungrab
  int xi_opcode_ = -1;                  // -1: the server has no XInput2
  bool raw_selected_ = false;
  // logind's requests so far; on the tap's thread, how many it has seen.
  std::atomic<unsigned> lock_requests_{0};
  unsigned lock_requests_seen_ = 0;
  std::unique_ptr<LogindWatch> logind_;
  unsigned long grab_serial_ = 0;
  unsigned long seed_serial_ = 0;
  bool enabled_ = false;
  ModifierTracker tracker_;
};

class X11Backend final : public Backend {
 public:
  explicit X11Backend(X11Settings settings = {}) : settings_(settings) {}
  std::string_view name() const override { return "X11 keyboard grab"; }
  std::string_view create_failure_hint() const override {
    return "no X display could be opened for lumaphore_client (DISPLAY)";
  }
  std::unique_ptr<Tap> create(std::uint64_t event_mask, Callback callback) override {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    return std::make_unique<X11Tap>(display, event_mask, std::move(callback), settings_);
  }

 private:
  X11Settings settings_;
};

}  // namespace

Backend& system_backend() {
  static X11Backend backend;
  return backend;
}

std::unique_ptr<Backend> make_x11_backend(X11Settings settings) { return std::make_unique<X11Backend>(settings); }

}  // namespace lumaphore::platform::keytap
