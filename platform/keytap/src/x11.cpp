// X11 keytap. While forwarding is on the tap holds an active keyboard grab on
// the root window, so every key, system shortcuts included, comes to us
// first; while it is off there is no grab and the keyboard belongs to the
// local desktop. X key codes become Mac key codes, and modifier keys become
// flags-changed events with flags built by our own tracking. Every key event
// is marked taken (the grab took it from the desktop); when the grab ends,
// the keys it took that are still queued are delivered, then the notice that
// the keyboard was given back.
//
// The tap also watches the focus window (key and focus events, selected on
// its own connection beside the window's owner), from when it first took the
// grab or failed to: keys that window gets while the rules say they are the
// host's (its focus back before the grab takes effect again, the keyboard
// held back for the user's return) are delivered as the grab's first (see
// FocusGap).
//
// When the grab is held, given back or waited for is GrabRules' to say: the
// tap turns what it sees into the rules' events and carries out their
// answer. It sees the screen saver's notices (the MIT-SCREEN-SAVER
// extension) and the server's idle time, logind's lock and sleep requests,
// other clients' grabs (the focus notices they make on the root and the
// watched window), local keys, clicks and pointer moves while the keyboard
// is held back (XInput2's raw events, whatever grab is active), and whether
// its own grab succeeds.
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
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logind_watch.hpp"
#include "lumaphore/platform/keytap/grab_rules.hpp"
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
// While pointer moves may take the keyboard back, where the pointer is is
// asked at most this often, however fast the raw motion events come.
constexpr std::chrono::milliseconds kPointerLookInterval{100};

using Clock = std::chrono::steady_clock;
using Event = GrabRules::Event;
using Action = GrabRules::Action;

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
      {
        std::lock_guard lock(logind_mu_);
        if (notice == LogindNotice::LockRequested) {
          logind_news_.requested = true;
          logind_news_.over = false;
        } else {
          logind_news_.over = true;
        }
      }
      poke();
    });
    return true;
  }

  void enable() override { enabled_ = true; }

  SliceResult run_slice(std::chrono::milliseconds limit) override {
    if (!enabled_) return SliceResult::Running;
    follow_rules();
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        handle(ev);
      }
      follow_rules();
      // Taking the grab waits for the server's answers, and Xlib queues the
      // events that come meanwhile: those are read now, not after the poll.
      if (XQLength(display_) > 0) continue;
      const auto now = Clock::now();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (left.count() <= 0) return SliceResult::Running;
      auto wait = left;
      if (auto timer = next_timer()) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*timer - now));
      wait = std::max(wait, std::chrono::milliseconds(0));
      // What the tap asked meanwhile (a selection) takes effect before it waits.
      XFlush(display_);
      std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}}};
      int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) return SliceResult::Disabled;
      if (fds[1].revents & POLLIN) {
        drain_wake();
        follow_rules();
        if (woken_.exchange(false)) return SliceResult::Running;
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        spdlog::warn("X11 keyboard grab: the connection to the X server was lost");
        return SliceResult::Disabled;
      }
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

  // Hands an event to the rules and opens or closes the focus gap as they say.
  void feed(Event event) {
    rules_.on(event);
    sync_gap();
  }

  // Takes in what came from other threads and the timers, then takes or
  // gives back the keyboard as the rules say, and watches for what they
  // wait for.
  void follow_rules() {
    take_in_news();
    look_at_idle_time();
    look_at_grace();
    look_at_pointer();
    switch (rules_.action()) {
      case Action::Take: take(); break;
      case Action::GiveBack: give_back(); break;
      case Action::Keep: break;
    }
    select_raw_input(rules_.waiting_for_use(), rules_.pointer_counts());
  }

  // Forwarding switched on or off, logind's requests.
  void take_in_news() {
    // Switched on since the last look (perhaps off and on again), or on with
    // its count still to come.
    const unsigned switched_on = switched_on_.load();
    const bool want = want_grab_.load();
    if (switched_on != switched_on_seen_) {
      switched_on_seen_ = switched_on;
      feed(Event::ForwardingOn);
    } else if (want && !rules_.forwarding()) {
      feed(Event::ForwardingOn);
    }
    if (!want && rules_.forwarding()) feed(Event::ForwardingOff);
    LogindNews news;
    {
      std::lock_guard lock(logind_mu_);
      news = std::exchange(logind_news_, {});
    }
    if (news.requested) {
      grace_end_ = Clock::now() + settings_.locker_grace;
      feed(Event::LockRequested);
    }
    if (news.over) feed(Event::LockOver);
  }

  // The next moment a timer of the tap is due, if one runs.
  std::optional<Clock::time_point> next_timer() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (watching_idle()) consider(next_idle_look_);
    if (rules_.grace_running()) consider(grace_end_);
    if (motion_seen_ && rules_.pointer_counts()) consider(next_pointer_look_);
    return next;
  }

  // A lock was asked for and no other client has taken the keyboard within
  // the grace: no locker came, and the lock no longer holds the keyboard back.
  void look_at_grace() {
    if (!rules_.grace_running() || Clock::now() < grace_end_) return;
    spdlog::info("X11 keyboard grab: no screen locker took the keyboard within {} ms of logind's request",
                 settings_.locker_grace.count());
    feed(Event::LockGraceOver);
  }

  // The pointer moved while pointer moves may take the keyboard back: is it
  // over the watched window? Asked at most once an interval.
  void look_at_pointer() {
    if (!motion_seen_) return;
    if (!rules_.pointer_counts()) {
      motion_seen_ = false;
      return;
    }
    const auto now = Clock::now();
    if (now < next_pointer_look_) return;
    motion_seen_ = false;
    next_pointer_look_ = now + kPointerLookInterval;
    if (pointer_in_watched()) feed(Event::PointerOverWindow);
  }

  // Opens the focus gap while the window's keys are the host's, closes it
  // (dropping what it held) when they are not.
  void sync_gap() {
    if (reading_ungrab_) return;  // once the grab's keys are out (see give_back)
    const bool open = rules_.window_keys_are_hosts();
    if (open == gap_.open()) return;
    // Without the grab, the keys the window gets are tracked from the keys down now.
    if (open && !grabbed_) seed_modifiers();
    gap_.set_open(open);
  }

  // Takes the keyboard. Another client may hold it for a moment (an open
  // menu): a fresh take retries briefly. One that fails leaves the tap
  // waiting for the window's next use, watching the focus window meanwhile.
  void take() {
    const int attempts = rules_.retry_take() ? kGrabAttempts : 1;
    for (int attempt = 0;; ++attempt) {
      grab_serial_ = NextRequest(display_);
      int status = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (status == GrabSuccess) break;
      if (attempt + 1 < attempts) {
        std::this_thread::sleep_for(kGrabRetryDelay);
        continue;
      }
      feed(Event::GrabFailed);
      watch_focus_window();
      if (!failure_logged_) {
        spdlog::info("X11 keyboard grab: another client holds the keyboard; it is taken at the window's next use");
        failure_logged_ = true;
      }
      return;
    }
    failure_logged_ = false;
    next_idle_look_ = Clock::now();
    // The grab's answer has come, so every event from before it took
    // effect is queued: the watched window's keys and focus changes among
    // them say which keys of the gap are the host's, and those come first.
    while (XPending(display_) > 0) {
      XEvent ev;
      XPeekEvent(display_, &ev);
      if (ev.xany.serial >= grab_serial_) break;
      XNextEvent(display_, &ev);
      handle(ev);
    }
    grabbed_ = true;
    for (KeyEvent& key : gap_.grab_taken()) deliver(key);
    feed(Event::GrabTaken);
    watch_focus_window();
    seed_modifiers();
  }

  // Gives the keyboard back to the desktop.
  void give_back() {
    // Held back while forwarding is on: the user's return is watched for
    // from the moment the keyboard is the desktop's.
    if (rules_.forwarding()) select_raw_input(true, watched_ != None);
    XUngrabKeyboard(display_, CurrentTime);
    // Once the server has answered, every key the grab took is in our
    // queue: those are delivered (they reach nothing else), then the
    // notice that the keyboard is the desktop's again.
    XSync(display_, False);
    grabbed_ = false;
    gap_.grab_given_back();
    // What came after the ungrab (the focus back, a key typed into the
    // window) is read under the rules as they are from now on; the focus
    // notices of this ungrab tell of no other client's grab ending. Keys
    // the window got are held until the grab's are out and the tracking
    // starts again from the keys down now.
    rules_.on(Event::GrabGivenBack);
    reading_ungrab_ = true;
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      handle(ev);
    }
    reading_ungrab_ = false;
    tell_given_back();
    sync_gap();
    for (const XKeyEvent& late : std::exchange(late_window_keys_, {})) key(late);
  }

  // The grab ended without the tap giving it back (the X server broke it).
  void grab_taken_away(unsigned long serial) {
    spdlog::warn("X11 keyboard grab: the grab was ended by the X server; it is taken at the window's next use");
    taken_away_serial_ = serial;
    grabbed_ = false;
    gap_.grab_given_back();
    tell_given_back();
    feed(Event::GrabTakenAway);
    // (A request of its own: the notices of the same ending carry the serial.)
    watch_focus_window();
  }

  // Every key the grab took has been delivered: the keyboard is the desktop's.
  void tell_given_back() {
    host_keys_.given_back();
    KeyEvent notice;
    notice.type = kTypeKeyboardGivenBack;
    (void)callback_(notice);
  }

  // Watches the window that has the focus now, the one the grab takes the
  // keys from. The selection is a checked request on the connection's XCB
  // side: a window destroyed meanwhile is an answer, not a fatal Xlib error.
  void watch_focus_window() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == watched_ || focus == None || focus == PointerRoot || focus == root_) return;
    if (watched_ != None) (void)select_events(watched_, NoEventMask);
    watched_ = select_events(focus, kWatchedWindowEvents) ? focus : None;
    gap_ = FocusGap{};
    // Xlib learns the requests sent around it only at its own next request:
    // one now, so the serials it numbers requests with stay right.
    XSync(display_, False);
    feed(watched_ != None ? Event::WindowWatched : Event::NoWindowWatched);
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

  // A focus notice on the root or the watched window. A grab's comings and
  // goings (modes Grab and Ungrab) move no focus; while the tap holds no
  // grab they are another client's. The pointer's part in focus says nothing.
  void focus_changed(const XFocusChangeEvent& f) {
    const bool on_watched = watched_ != None && f.window == watched_;
    if (!on_watched && f.window != root_) return;
    if (f.mode == NotifyGrab || f.mode == NotifyUngrab) {
      if ((reading_ungrab_ && f.mode == NotifyUngrab) || (taken_away_serial_ != 0 && f.serial == taken_away_serial_)) {
        return;
      }
      if (grabbed_) {
        // Notices from before our grab (another client's grab ending) were
        // read before it counted as held; an ungrab from after it is ours
        // ending without us.
        if (f.mode == NotifyUngrab && f.window == root_ && f.serial >= grab_serial_) grab_taken_away(f.serial);
        return;
      }
      if (f.mode == NotifyGrab) {
        feed(Event::OtherGrabStarted);
      } else if (f.type == FocusIn) {
        feed(Event::OtherGrabEnded);
      }
      return;
    }
    if (!on_watched || f.detail == NotifyPointer) return;
    if (f.type == FocusIn) {
      feed(Event::WindowFocusIn);
    } else if (f.detail != NotifyInferior) {
      feed(Event::WindowFocusOut);
    }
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
    if (XScreenSaverQueryInfo(display_, root_, &info) && info.state == ScreenSaverOn) feed(Event::SaverOn);
  }

  // The screen saver came on or went off.
  void saver_changed(const XScreenSaverNotifyEvent& n) {
    const bool on = n.state == ScreenSaverOn || n.state == ScreenSaverCycle;
    if (on && grabbed_) spdlog::info("X11 keyboard grab: the X screen saver came on; the keyboard is given back");
    feed(on ? Event::SaverOn : Event::SaverOff);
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
    feed(Event::IdleLimit);
  }

  // Finds the XInput2 extension, whose raw events tell of local keys,
  // clicks and pointer moves wherever they go: from version 2.1 on, whatever
  // grab is active, and of every device through its master.
  void find_raw_input() {
    int event_base = 0, error_base = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
        XIQueryVersion(display_, &major, &minor) != Success || (major == 2 && minor < 1)) {
      xi_opcode_ = -1;
    }
  }

  // Raw key presses and clicks are selected while the keyboard is held back
  // for a use, pointer moves while they count as one.
  void select_raw_input(bool keys_and_clicks, bool motion) {
    motion = motion && keys_and_clicks;
    if (xi_opcode_ < 0 || (keys_and_clicks == raw_selected_ && motion == motion_selected_)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (keys_and_clicks) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawButtonPress);
    }
    if (motion) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, root_, &mask, 1);
    raw_selected_ = keys_and_clicks;
    motion_selected_ = motion;
  }

  // A local key, click or pointer move while the keyboard is held back.
  // With a window watched, its keys are seen on it, a click counts when the
  // pointer is over it, and so does a move (looked at later, see
  // look_at_pointer); with none, any key or click is the user's.
  void raw_input(int type) {
    switch (type) {
      case XI_RawKeyPress:
        if (watched_ == None) feed(Event::LocalInput);
        break;
      case XI_RawButtonPress:
        if (watched_ == None) {
          feed(Event::LocalInput);
        } else if (rules_.waiting_for_use() && pointer_in_watched()) {
          feed(Event::WindowClick);
        }
        break;
      case XI_RawMotion:
        if (rules_.pointer_counts()) motion_seen_ = true;
        break;
      default: break;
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

  void handle(const XEvent& ev) {
    if (saver_event_base_ >= 0 && ev.type == saver_event_base_ + ScreenSaverNotify) {
      saver_changed(reinterpret_cast<const XScreenSaverNotifyEvent&>(ev));
    } else if (ev.type == GenericEvent && xi_opcode_ >= 0 && ev.xcookie.extension == xi_opcode_) {
      raw_input(ev.xcookie.evtype);
    } else if (ev.type == FocusIn || ev.type == FocusOut) {
      focus_changed(ev.xfocus);
    } else if (ev.type == KeyPress || ev.type == KeyRelease) {
      key(ev.xkey);
    }
  }

  void key(const XKeyEvent& xkey) {
    if (xkey.window != root_ && reading_ungrab_) {
      if (late_window_keys_.size() < FocusGap::kMaxHeld) late_window_keys_.push_back(xkey);
      return;
    }
    if (xkey.window != root_) {
      // A key the watched window got, never one the grab took: the host's
      // while the gap is open, and then the window's use.
      if (xkey.window != watched_ || !gap_.open()) return;
      if (auto key = translate(xkey)) gap_.window_key(*key);
      feed(Event::WindowKey);
      return;
    }
    // Under the grab the event has already been taken from the desktop:
    // a pass verdict cannot hand it back, so it only means "not forwarded".
    if (auto key = translate(xkey)) deliver(*key);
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

  // logind's notices since the tap last looked: a lock requested, and
  // whether the last of them says a lock is over.
  struct LogindNews {
    bool requested = false;
    bool over = false;
  };

  Display* display_;
  Window root_;
  std::uint64_t mask_;
  Callback callback_;
  X11Settings settings_;
  std::array<int, 2> wake_{-1, -1};
  std::atomic<bool> want_grab_{false};
  std::atomic<bool> woken_{false};
  GrabRules rules_;
  bool grabbed_ = false;   // the grab is in effect (the rules learn it once its earlier events are read)
  Window watched_ = None;  // the focus window at the last grab or failed grab
  FocusGap gap_;
  HostKeys host_keys_;
  // Forwarding switched on so many times; on the tap's thread, how many it has seen.
  std::atomic<unsigned> switched_on_{0};
  unsigned switched_on_seen_ = 0;
  int saver_event_base_ = -1;  // -1: the server has no screen-saver extension
  Clock::time_point next_idle_look_{};  // when the idle time may next have reached the limit
  Clock::time_point grace_end_{};       // the lock's grace ends
  Clock::time_point next_pointer_look_{};
  bool motion_seen_ = false;            // the pointer moved since the last look
  bool reading_ungrab_ = false;         // reading the events queued at our own ungrab
  std::vector<XKeyEvent> late_window_keys_;  // the window's keys read meanwhile
  unsigned long taken_away_serial_ = 0; // the notices of our grab's ending without us
  bool failure_logged_ = false;
  int xi_opcode_ = -1;                  // -1: the server has no XInput2
  bool raw_selected_ = false;
  bool motion_selected_ = false;
  std::mutex logind_mu_;
  LogindNews logind_news_;  // under logind_mu_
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
