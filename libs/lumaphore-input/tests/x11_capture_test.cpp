// The system keytap on a real X server: a private Xvfb started by the test,
// and for logind's requests a stand-in on a bus of the test's own. Skipped
// where Xvfb (or dbus-daemon) is not installed.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaphore/input/capture.hpp"
#include "lumaphore/platform/keytap/x11.hpp"
#include "stand_in_logind.hpp"
#include "test_support.hpp"

// Last: Xlib's macros (None, Bool, ...) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace lumaphore::input {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
// The idle limit of the tests of a spell without local input.
constexpr auto kIdleLimit = 2s;
// How long after its cause the keyboard may take to be given back.
constexpr auto kGiveBackWithin = 1s;
// How long the keys the window got while the tap did not hold the keyboard
// may take to reach the host once it is used.
constexpr auto kGapKeysWithin = 2s;
// The longest any other wait of the tests lasts.
constexpr auto kWaitLimit = 10s;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class Xvfb {
 public:
  // Xvfb picks a free display number itself and writes it to a pipe
  // (-displayfd), so parallel test runs never race for one. A held key
  // repeats only after a minute, so a key held across a wait adds no presses
  // however slow the machine.
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {kXvfb, "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-ardelay", "60000",
                          "-screen", "0", "320x240x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, kXvfb, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return false;
    }
    std::string number;
    char c;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    name_ = ":" + number;
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// An X server of the test's own, the tap pointed at it, and a client
// connection (the probe) that types, clicks and moves the pointer through
// XTest, and watches the focus notices that keyboard grabs make. The system
// bus is pointed at nothing: logind's requests come only from a test's
// stand-in.
struct TestDisplay {
  Xvfb server;
  testing::ScopedHome home;
  std::optional<ScopedEnv> display;
  std::optional<ScopedEnv> system_bus;
  Display* probe = nullptr;
  Window clock_window = 0;  // the probe's, to learn the server's time

  ~TestDisplay() {
    if (probe != nullptr) XCloseDisplay(probe);
  }
  // Empty when ready, else what failed.
  std::string start() {
    if (!server.start()) return "Xvfb did not start";
    display.emplace("DISPLAY", server.name().c_str());
    system_bus.emplace("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str());
    set_capture_backend(nullptr);
    probe = XOpenDisplay(server.name().c_str());
    if (probe == nullptr) return "no connection to the test's X server";
    int ev, err, major, minor;
    if (!XTestQueryExtension(probe, &ev, &err, &major, &minor)) return "the X server has no XTest";
    XSelectInput(probe, DefaultRootWindow(probe), FocusChangeMask);
    clock_window = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(probe, clock_window, PropertyChangeMask);
    return {};
  }
  void key(unsigned keycode, bool down) {
    XTestFakeKeyEvent(probe, keycode, down ? True : False, CurrentTime);
    XSync(probe, False);
  }
  void type(unsigned keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(probe, 0, x, y, CurrentTime);
    XSync(probe, False);
  }
  void click(int x, int y) {
    move(x, y);
    XTestFakeButtonEvent(probe, 1, True, CurrentTime);
    XTestFakeButtonEvent(probe, 1, False, CurrentTime);
    XSync(probe, False);
  }
  // A top-level window at `x` whose keys the probe takes, as a program's
  // toolkit does: the viewer's or another program's. The probe also sees
  // its focus changes.
  Window window(int x) {
    Window w = XCreateSimpleWindow(probe, DefaultRootWindow(probe), x, 0, 100, 100, 0, 0, 0);
    XSelectInput(probe, w, KeyPressMask | KeyReleaseMask | FocusChangeMask);
    XMapWindow(probe, w);
    XSync(probe, False);
    return w;
  }
  void focus(Window w) {
    XSetInputFocus(probe, w, RevertToParent, CurrentTime);
    XSync(probe, False);
  }
  // The X server's time now, from the notice of a property change.
  Time server_time() {
    const Atom atom = XInternAtom(probe, "LUMAPHORE_TEST_TIME", False);
    XChangeProperty(probe, clock_window, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    XWindowEvent(probe, clock_window, PropertyChangeMask, &e);
    return e.xproperty.time;
  }
  // Whether a client holds the keyboard, asked without grabbing it: a grab
  // stamped an hour ahead is refused as too early when the keyboard is free,
  // as already taken when it is not. (A grab that succeeded would end with an
  // ungrab the tap takes for a locker's.)
  bool keyboard_held() {
    const int status = XGrabKeyboard(probe, DefaultRootWindow(probe), False, GrabModeAsync, GrabModeAsync,
                                     server_time() + 3600 * 1000);
    if (status == GrabSuccess) {
      ADD_FAILURE() << "a grab stamped in the future succeeded";
      XUngrabKeyboard(probe, CurrentTime);
    }
    return status == AlreadyGrabbed;
  }
  bool wait_held(bool held) {
    const auto deadline = Clock::now() + kWaitLimit;
    while (keyboard_held() != held) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Forgets the focus changes the probe has seen so far.
  void forget_focus_changes() {
    XSync(probe, False);
    XEvent e;
    while (XCheckMaskEvent(probe, FocusChangeMask, &e)) {
    }
  }
  // Waits for the next focus notice of a grab taking effect (NotifyGrab) or
  // ending (NotifyUngrab), reading those before it: a keyboard grab on the
  // root makes them on the root and the focus window (none as it takes
  // effect with the focus None), another client's on its own window on the
  // focus window.
  bool wait_focus(int mode, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      XEvent e;
      while (XCheckMaskEvent(probe, FocusChangeMask, &e)) {
        if (e.xfocus.mode == mode) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_focus(int mode) { return wait_focus(mode, Clock::now() + kWaitLimit); }
  // Whether a grab's focus notice of `mode` comes within `within` (a check
  // of absence; the notices read meanwhile are forgotten).
  bool notice_within(int mode, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    do {
      XSync(probe, False);
      XEvent e;
      while (XCheckMaskEvent(probe, FocusChangeMask, &e)) {
        if (e.xfocus.mode == mode) return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < deadline);
    return false;
  }
};

// Another client: a screen locker, a menu, a password prompt.
class OtherClient {
 public:
  explicit OtherClient(TestDisplay& x) : display_(XOpenDisplay(x.server.name().c_str())) {}
  ~OtherClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }
  bool grab() {
    const int status =
        XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
  }
  // Tries to grab until `deadline`, as a screen locker does.
  bool grab_by(Clock::time_point deadline) {
    while (!grab()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void let_go() {
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// The capture's tap made with X11 settings of the test's own.
class ScopedX11Backend {
 public:
  explicit ScopedX11Backend(platform::keytap::X11Settings settings)
      : backend_(platform::keytap::make_x11_backend(settings)) {
    set_capture_backend(backend_.get());
  }
  ~ScopedX11Backend() { set_capture_backend(nullptr); }

 private:
  std::unique_ptr<platform::keytap::Backend> backend_;
};

// The lines the process logs through the default logger while it lives.
// Made and dropped while no tap runs: the logger's sinks are not guarded.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogLines() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  bool wait_for(const std::string& part) const {
    const auto deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
      for (const auto& m : sink_->last_raw()) {
        if (std::string(m.payload.begin(), m.payload.end()).find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Tests on an X server of their own; skipped where Xvfb is not installed.
class X11CaptureOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    const std::string why = x.start();
    ASSERT_TRUE(why.empty()) << why;
  }
  TestDisplay x;
};

// With the viewer's window and another program's.
class X11CaptureWithWindows : public X11CaptureOnDisplay {
 protected:
  void SetUp() override {
    X11CaptureOnDisplay::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    viewer = x.window(0);
    other = x.window(150);
  }
  Window viewer = 0;
  Window other = 0;
};

// Forwarding off: the keyboard is free again and nothing more reaches the host.
void expect_settled(MacOsScanCapture& capture, TestDisplay& x) {
  set_scan_capture_forwarding(false);
  EXPECT_TRUE(x.wait_held(false));
  EXPECT_EQ(capture.recv_timeout(100ms).status, RecvStatus::Timeout);
}

// What reaches the host next, before `deadline`.
std::string next_by(MacOsScanCapture& capture, Clock::time_point deadline) {
  auto r = capture.recv_timeout(
      std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  if (r.status != RecvStatus::Ok) return "nothing";
  if (auto* s = std::get_if<protocol::ScanCodeEvent>(&r.value->value)) {
    return std::to_string(s->scan) + (s->direction == protocol::KeyDirection::Down ? " down " : " up ") +
           std::to_string(s->modifiers);
  }
  return "toggle";
}

std::string next(MacOsScanCapture& capture) { return next_by(capture, Clock::now() + kWaitLimit); }

// X key codes of left Shift, A, B and C.
constexpr unsigned kShift = 50, kA = 38, kB = 56, kC = 54;

// The tap holds the keyboard and watches the focus window: a key under the
// grab has come, and the tap looks the focus window up before it reads any.
void expect_window_watched(TestDisplay& x, MacOsScanCapture& capture) {
  ASSERT_TRUE(x.wait_held(true));
  x.type(kC);
  EXPECT_EQ(next(capture), "46 down 0");
  EXPECT_EQ(next(capture), "46 up 0");
}

// "ab" typed reaches the host once each, and nothing else.
void expect_ab(MacOsScanCapture& capture) {
  const auto by = Clock::now() + kGapKeysWithin;
  for (const char* wanted : {"30 down 0", "30 up 0", "48 down 0", "48 up 0"}) EXPECT_EQ(next_by(capture, by), wanted);
  EXPECT_EQ(capture.recv_timeout(200ms).status, RecvStatus::Timeout) << "a key reached the host twice";
}

// A screen locker takes the keyboard, the password is typed into it (left
// Shift, held before, let go first), then it gives the keyboard back. With
// `seen`, the probe sees its grab come and go (not with the focus None).
void a_locker_takes_the_keyboard(TestDisplay& x, bool seen = true) {
  OtherClient locker(x);
  ASSERT_TRUE(locker.connected());
  EXPECT_TRUE(locker.grab());
  if (seen) {
    EXPECT_TRUE(x.wait_focus(NotifyGrab)) << "the locker's grab was not seen";
  }
  x.key(kShift, false);
  x.type(kC);
  locker.let_go();
  EXPECT_TRUE(x.wait_focus(NotifyUngrab)) << "the end of the locker's grab was not seen";
}

// One round of giving the keyboard back and taking it again, with left Shift
// pressed and forwarded first; the tap holds the keyboard. `give_back(pressed)`
// makes the tap give the keyboard back and checks that Shift is let go at the
// host; the tap's ungrab is seen in the probe's focus notices. `back` is what
// should make the tap take it again, with `delivered` reaching the host
// within 2 s. The tap's grab is then seen in the focus notices (with
// `grab_seen`: not with the focus None), and asked for without grabbing;
// then B reaches the host once.
void give_back_and_take_again(TestDisplay& x, MacOsScanCapture& capture,
                              const std::function<void(Clock::time_point)>& give_back,
                              const std::function<void()>& back, const std::vector<std::string>& delivered,
                              bool grab_seen = true) {
  ASSERT_TRUE(x.wait_held(true));
  x.forget_focus_changes();
  x.key(kShift, true);
  const auto pressed = Clock::now();
  EXPECT_EQ(next(capture), "42 down 1");
  give_back(pressed);
  ASSERT_TRUE(x.wait_focus(NotifyUngrab)) << "the tap's ungrab was not seen";
  back();
  const auto by = Clock::now() + kGapKeysWithin;
  for (const std::string& wanted : delivered) EXPECT_EQ(next_by(capture, by), wanted);
  if (grab_seen) {
    ASSERT_TRUE(x.wait_focus(NotifyGrab)) << "the keyboard was not taken again";
  }
  ASSERT_TRUE(x.wait_held(true)) << "the keyboard was not taken again";
  EXPECT_TRUE(capture.installed());
  x.type(kB);
  EXPECT_EQ(next(capture), "48 down 0");
  EXPECT_EQ(next(capture), "48 up 0");
}

TEST(X11Capture, NoDisplayMeansNoTap) {
  testing::ScopedHome home;
  ScopedEnv display("DISPLAY", "");
  set_capture_backend(nullptr);
  MacOsScanCapture capture(false);
  EXPECT_FALSE(capture.installed());
}

TEST_F(X11CaptureOnDisplay, KeysTypedWhileForwardingArriveAsScanCodes) {
  const auto key = [&](unsigned keycode, bool down) { x.key(keycode, down); };

  {
    MacOsScanCapture capture(false);
    ASSERT_TRUE(capture.installed());
    EXPECT_FALSE(x.keyboard_held());  // no grab while forwarding is off

    set_scan_capture_forwarding(true);
    ASSERT_TRUE(x.wait_held(true));

    // Shift+A: X key codes 50 (left Shift) and 38 (A).
    key(50, true);
    key(38, true);
    key(38, false);
    key(50, false);
    EXPECT_EQ(next(capture), "42 down 1");   // 0x2A
    EXPECT_EQ(next(capture), "30 down 1");   // 0x1E
    EXPECT_EQ(next(capture), "30 up 1");
    EXPECT_EQ(next(capture), "42 up 0");

    // Right Alt and Up arrow: the plain codes.
    key(108, true);
    key(111, true);
    key(111, false);
    key(108, false);
    EXPECT_EQ(next(capture), "184 down 4");  // 0xB8
    EXPECT_EQ(next(capture), "72 down 4");   // 0x48
    EXPECT_EQ(next(capture), "72 up 4");
    EXPECT_EQ(next(capture), "184 up 0");

    // Control+Space is the input-method shortcut.
    key(37, true);
    key(65, true);
    key(65, false);
    key(37, false);
    EXPECT_EQ(next(capture), "29 down 2");
    EXPECT_EQ(next(capture), "29 up 0");
    EXPECT_EQ(next(capture), "toggle");
    EXPECT_EQ(next(capture), "29 up 0");

    // A key pressed just before forwarding goes off: the server has given
    // it to the grab, whether or not the tap has read it yet. It reaches the
    // host, and so does its release once the grab has ended, since the key's
    // real release goes to the desktop.
    key(38, true);
    set_scan_capture_forwarding(false);
    EXPECT_EQ(next(capture), "30 down 0");
    EXPECT_EQ(next(capture), "30 up 0");
    EXPECT_TRUE(x.wait_held(false));
    key(38, false);
    key(38, true);
    key(38, false);
    EXPECT_EQ(capture.recv_timeout(100ms).status, RecvStatus::Timeout);
    EXPECT_TRUE(scan_capture_settled());
  }
  EXPECT_FALSE(scan_capture_installed());
}

// The focus comes back to the window the grab took the keys from: the keys
// it gets before forwarding is on again and the grab has taken effect reach
// the host first, each once and in order, and a key pressed then and
// released under the grab arrives pressed before released. Keys the window
// got while it had the focus for a moment and lost it again are not the
// host's.
TEST_F(X11CaptureWithWindows, KeysTheWindowGetsBeforeTheGrabIsBackArriveFirstInOrder) {
  Display* probe = x.probe;
  const auto key = [&](unsigned keycode, bool down) { x.key(keycode, down); };
  const auto focus = [&](Window w) { x.focus(w); };
  // How many key events reached the viewer's window itself.
  const auto reached_viewer = [&] {
    int n = 0;
    XEvent e;
    while (XCheckWindowEvent(probe, viewer, KeyPressMask | KeyReleaseMask, &e)) ++n;
    return n;
  };
  // X key codes of D to F.
  constexpr unsigned kD = 40, kE = 26, kF = 41;

  focus(viewer);
  {
    MacOsScanCapture capture(false);
    ASSERT_TRUE(capture.installed());
    set_scan_capture_forwarding(true);
    ASSERT_TRUE(x.wait_held(true));  // the grab, taken while the viewer has the focus
    // A key under the grab: once it has come, the tap watches the viewer's window.
    key(kA, true);
    key(kA, false);
    EXPECT_EQ(next(capture), "30 down 0");
    EXPECT_EQ(next(capture), "30 up 0");
    // The focus goes to the other program, and forwarding off as the viewer does then.
    focus(other);
    set_scan_capture_forwarding(false);
    ASSERT_TRUE(x.wait_held(false));
    (void)reached_viewer();

    // The focus comes back and keys are typed before forwarding is on again.
    focus(viewer);
    key(kB, true);
    key(kB, false);
    key(kC, true);
    key(kC, false);
    key(kD, true);
    EXPECT_EQ(reached_viewer(), 5) << "the keys of the gap reach the window, not a grab";
    set_scan_capture_forwarding(true);
    ASSERT_TRUE(x.wait_held(true));
    key(kD, false);
    key(kE, true);
    key(kE, false);
    EXPECT_EQ(reached_viewer(), 0) << "the grab takes the keys";
    for (const char* wanted : {"48 down 0", "48 up 0", "46 down 0", "46 up 0", "32 down 0", "32 up 0", "18 down 0",
                               "18 up 0"}) {
      EXPECT_EQ(next(capture), wanted);
    }

    // The focus back for a moment only: what was typed then stays local.
    focus(other);
    set_scan_capture_forwarding(false);
    ASSERT_TRUE(x.wait_held(false));
    focus(viewer);
    key(kE, true);
    key(kE, false);
    focus(other);
    focus(viewer);
    set_scan_capture_forwarding(true);
    ASSERT_TRUE(x.wait_held(true));
    key(kF, true);
    key(kF, false);
    EXPECT_EQ(next(capture), "33 down 0");
    EXPECT_EQ(next(capture), "33 up 0");
    expect_settled(capture, x);
  }
}

// Another client holds the keyboard (a menu, a password prompt) when the
// tap would take it, longer than the tap retries: as forwarding is switched
// on, or as the viewer's window gets the focus back. The tap waits, keeps
// capturing, and holds the keyboard again at the window's next use once the
// other client lets go: "ab" typed into the window reaches the host once
// each, with a click into the window first or without.
TEST_F(X11CaptureWithWindows, AGrabThatCannotBeTakenWaitsForTheWindowsNextUse) {
  struct Case {
    const char* what;
    bool focus_back;  // else forwarding is switched on
    bool click_first;
  };
  const Case cases[] = {
      {"forwarding switched on, keys typed", false, false},
      {"forwarding switched on, a click then keys", false, true},
      {"the focus back, keys typed", true, false},
      {"the focus back, a click then keys", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log;
    {
      x.focus(viewer);
      MacOsScanCapture capture(false);
      ASSERT_TRUE(capture.installed());
      OtherClient menu(x);
      ASSERT_TRUE(menu.connected());
      if (c.focus_back) {
        set_scan_capture_forwarding(true);
        ASSERT_NO_FATAL_FAILURE(expect_window_watched(x, capture));
        x.focus(other);
        set_scan_capture_forwarding(false);
        ASSERT_TRUE(x.wait_held(false));
        ASSERT_TRUE(menu.grab());
        x.focus(viewer);
      } else {
        ASSERT_TRUE(menu.grab());
      }
      set_scan_capture_forwarding(true);
      ASSERT_TRUE(log.wait_for("another client holds the keyboard")) << "the tap did not give up its tries";
      menu.let_go();
      if (c.click_first) x.click(50, 50);
      x.type(kA);
      x.type(kB);
      expect_ab(capture);
      EXPECT_TRUE(x.wait_held(true));
      EXPECT_TRUE(capture.installed());
      expect_settled(capture, x);
    }
  }
}

// The screen saver comes on while the tap holds the keyboard: the tap gives
// it back, so that a screen locker can take it, and the keys held at the
// host are let go. Once the screen saver is off and the viewer's window is
// used again (a key typed into it, its focus back from a locker's grab or
// from another program), the tap holds the keyboard again. Every key reaches
// the host once and in order, none typed into the locker, and a key held
// across is not let go at the host twice.
TEST_F(X11CaptureWithWindows, TheScreenSaverGetsTheKeyboardBackUntilTheWindowIsUsed) {
  Display* probe = x.probe;
  const auto key = [&](unsigned keycode, bool down) { x.key(keycode, down); };
  const auto saver = [&](int mode) {
    XForceScreenSaver(probe, mode);
    XSync(probe, False);
  };

  struct Round {
    const char* what;
    // What happens once the keyboard is given back; left Shift is down.
    std::function<void()> meanwhile;
    std::vector<std::string> delivered;
  };
  const Round rounds[] = {
      {"woken by keys typed into the window",
       [&] {
         key(kShift, false);
         x.type(kC);
       },
       {"46 down 0", "46 up 0"}},
      {"a screen locker takes the keyboard, then gives it back", [&] { a_locker_takes_the_keyboard(x); }, {}},
      {"switched off without a key, then the focus elsewhere and back",
       [&] {
         saver(ScreenSaverReset);
         x.focus(other);
         set_scan_capture_forwarding(false);
         key(kShift, false);
         x.focus(viewer);
         set_scan_capture_forwarding(true);
       },
       {}},
  };

  x.focus(viewer);
  MacOsScanCapture capture(false);
  ASSERT_TRUE(capture.installed());
  set_scan_capture_forwarding(true);
  const auto the_saver_comes_on = [&](Clock::time_point) {
    saver(ScreenSaverActive);
    EXPECT_EQ(next(capture), "42 up 0") << "the keys held at the host are let go";
    EXPECT_TRUE(x.wait_held(false)) << "the screen saver did not get the keyboard";
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    ASSERT_NO_FATAL_FAILURE(
        give_back_and_take_again(x, capture, the_saver_comes_on, round.meanwhile, round.delivered));
  }
  expect_settled(capture, x);
}

// No input after the last (`last_input`): the keyboard is given back within
// a second of the idle limit, not before, and the keys held at the host are
// let go.
void an_idle_spell(MacOsScanCapture& capture, Clock::time_point last_input) {
  EXPECT_EQ(next_by(capture, last_input + kIdleLimit + kGiveBackWithin), "42 up 0")
      << "the keyboard was not given back within " << kGiveBackWithin.count() << " s of the idle limit";
  EXPECT_GE(Clock::now() - last_input, kIdleLimit - 100ms) << "given back before the idle limit";
}

// No local input for the idle limit while the tap holds the keyboard: it
// gives it back within a second, before a desktop's idle lock wants it, and
// the keys held at the host are let go (left Shift here, the last input).
// It takes it again on the window's next use: a key typed into it, which
// reaches the host once, a click into it, the pointer moving over it, or a
// locker's grab ending.
TEST_F(X11CaptureWithWindows, ASpellWithoutLocalInputGivesTheKeyboardBackUntilTheWindowIsUsed) {
  const auto key = [&](unsigned keycode, bool down) { x.key(keycode, down); };

  struct Round {
    const char* what;
    // What happens once the keyboard is given back; left Shift is down.
    std::function<void()> back;
    std::vector<std::string> delivered;
  };
  const Round rounds[] = {
      {"a key typed into the window",
       [&] {
         key(kShift, false);
         x.type(kC);
       },
       {"46 down 0", "46 up 0"}},
      {"a click into the window",
       [&] {
         x.click(50, 50);
         key(kShift, false);
       },
       {}},
      {"the pointer moved over the window",
       [&] {
         x.move(20, 20);
         x.move(60, 60);
         ASSERT_TRUE(x.wait_focus(NotifyGrab)) << "the pointer's move did not take the keyboard again";
         OtherClient alt_tab(x);
         ASSERT_TRUE(alt_tab.connected());
         EXPECT_FALSE(alt_tab.grab()) << "another client could take the keyboard";
         key(kShift, false);
       },
       {}},
      {"a locker takes the keyboard, then gives it back", [&] { a_locker_takes_the_keyboard(x); }, {}},
  };

  ScopedX11Backend backend({.idle_limit = kIdleLimit});
  x.focus(viewer);
  x.move(250, 200);  // over no window
  MacOsScanCapture capture(false);
  ASSERT_TRUE(capture.installed());
  set_scan_capture_forwarding(true);
  const auto idle_spell = [&](Clock::time_point last_input) { an_idle_spell(capture, last_input); };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    // (The grab's notices the pointer's round waits for itself.)
    const bool grab_seen = std::string(round.what) != "the pointer moved over the window";
    ASSERT_NO_FATAL_FAILURE(
        give_back_and_take_again(x, capture, idle_spell, round.back, round.delivered, grab_seen));
    x.move(250, 200);
  }
  expect_settled(capture, x);
}

// Typing keeps the keyboard: a key every 0.4 s for three times the idle
// limit, left Shift held throughout, and the keyboard is never given back
// (Shift is not let go at the host, the probe sees no ungrab). Silence
// afterwards gives it back within a second of the limit.
TEST_F(X11CaptureWithWindows, TypingKeepsTheKeyboardAndSilenceGivesItBack) {
  constexpr auto kEvery = 400ms;
  ScopedX11Backend backend({.idle_limit = kIdleLimit});
  x.focus(viewer);
  MacOsScanCapture capture(false);
  ASSERT_TRUE(capture.installed());
  set_scan_capture_forwarding(true);
  ASSERT_TRUE(x.wait_held(true));
  x.forget_focus_changes();
  x.key(kShift, true);
  EXPECT_EQ(next(capture), "42 down 1");
  auto last_input = Clock::now();
  for (int i = 0; i < 3 * (kIdleLimit / kEvery); ++i) {
    std::this_thread::sleep_for(kEvery);
    x.type(kC);
    last_input = Clock::now();
    EXPECT_EQ(next(capture), "46 down 1") << "key " << i;
    EXPECT_EQ(next(capture), "46 up 1") << "key " << i;
  }
  EXPECT_FALSE(x.notice_within(NotifyUngrab, 0ms)) << "the keyboard was given back while keys were typed";
  an_idle_spell(capture, last_input);
  EXPECT_TRUE(x.wait_focus(NotifyUngrab));
  x.key(kShift, false);
  expect_settled(capture, x);
}

// The window manager went away and the X focus fell to PointerRoot: keys go
// to the window under the pointer, the viewer's. After a spell without
// input, keys typed there reach the host once each and take the keyboard
// again, with no click needed.
TEST_F(X11CaptureWithWindows, KeysTypedOverTheWindowWithTheFocusOnThePointerTakeTheKeyboardBack) {
  ScopedX11Backend backend({.idle_limit = kIdleLimit});
  x.focus(viewer);
  x.move(50, 50);
  MacOsScanCapture capture(false);
  ASSERT_TRUE(capture.installed());
  set_scan_capture_forwarding(true);
  ASSERT_NO_FATAL_FAILURE(expect_window_watched(x, capture));
  x.focus(static_cast<Window>(PointerRoot));
  x.forget_focus_changes();
  ASSERT_TRUE(x.wait_focus(NotifyUngrab, Clock::now() + kIdleLimit + kGiveBackWithin + 1s))
      << "the keyboard was not given back after the idle limit";
  x.type(kA);
  x.type(kB);
  expect_ab(capture);
  EXPECT_TRUE(x.wait_held(true));
  expect_settled(capture, x);
}

// The viewer has the keyboard but the X focus is no window the tap can
// watch (None, or PointerRoot: keys go to the window under the pointer).
// Given back to the screen saver and a locker, the keyboard is taken again
// when the locker's grab ends; given back after a spell without input, at
// the next local key or click (that first key goes where the focus sends it).
TEST_F(X11CaptureWithWindows, WithNoWindowToWatchTheKeyboardIsTakenAgainAfterALocker) {
  Display* probe = x.probe;
  const auto key = [&](unsigned keycode, bool down) { x.key(keycode, down); };

  struct Round {
    const char* what;
    bool saver;  // the screen saver gives the keyboard back, else the idle limit
    std::function<void(bool grab_seen)> back;
  };
  const Round saver_and_locker{"the screen saver and a locker", true, [&](bool grab_seen) {
                                 OtherClient locker(x);
                                 ASSERT_TRUE(locker.connected());
                                 EXPECT_TRUE(locker.grab());
                                 if (grab_seen) {
                                   EXPECT_TRUE(x.wait_focus(NotifyGrab));
                                 }
                                 XForceScreenSaver(probe, ScreenSaverReset);
                                 XSync(probe, False);
                                 key(kShift, false);
                                 x.type(kC);
                                 locker.let_go();
                                 EXPECT_TRUE(x.wait_focus(NotifyUngrab));
                               }};
  const Round idle_then_key{"a spell without input, then a key", false, [&](bool) {
                              x.type(kC);
                              key(kShift, false);
                            }};
  const Round idle_then_click{"a spell without input, then a click", false, [&](bool) {
                                x.click(250, 150);
                                key(kShift, false);
                              }};
  struct Case {
    const char* focus_name;
    Window focus;
    std::vector<const Round*> rounds;
  };
  const Case cases[] = {
      {"PointerRoot", static_cast<Window>(PointerRoot), {&saver_and_locker, &idle_then_key, &idle_then_click}},
      // (A grab taking effect makes no focus notice then.)
      {"None", None, {&saver_and_locker}},
  };

  ScopedX11Backend backend({.idle_limit = kIdleLimit});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus_name);
    const bool grab_seen = c.focus != None;
    x.focus(c.focus);
    MacOsScanCapture capture(false);
    ASSERT_TRUE(capture.installed());
    set_scan_capture_forwarding(true);
    for (const Round* round : c.rounds) {
      SCOPED_TRACE(round->what);
      const auto give_back = [&](Clock::time_point last_input) {
        if (!round->saver) return an_idle_spell(capture, last_input);
        XForceScreenSaver(probe, ScreenSaverActive);
        XSync(probe, False);
        EXPECT_EQ(next(capture), "42 up 0");
      };
      const auto back = [&] { round->back(grab_seen); };
      ASSERT_NO_FATAL_FAILURE(give_back_and_take_again(x, capture, give_back, back, {}, grab_seen));
    }
    expect_settled(capture, x);
  }
}

// logind on a bus of the test's own (a stand-in, the system bus pointed at it).
class X11CaptureWithLogind : public X11CaptureWithWindows {
 protected:
  void SetUp() override {
    X11CaptureWithWindows::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access(testing::StandInLogind::kDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    const std::string why = logind.start();
    ASSERT_TRUE(why.empty()) << why;
    bus.emplace("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str());
  }
  // The viewer's window has the focus and the tap holds the keyboard,
  // having looked its session up.
  void start(MacOsScanCapture& capture) {
    ASSERT_TRUE(capture.installed());
    set_scan_capture_forwarding(true);
    ASSERT_TRUE(logind.wait_asked()) << "the tap did not look its session up";
    ASSERT_TRUE(x.wait_held(true));
  }
  // A request is followed: the keyboard is given back within a second.
  void expect_given_back(Clock::time_point asked) {
    EXPECT_TRUE(x.wait_focus(NotifyUngrab, asked + kGiveBackWithin))
        << "the keyboard was not given back within " << kGiveBackWithin.count() << " s";
  }
  // B typed now reaches the host once, and nothing before it.
  void expect_b(MacOsScanCapture& capture) {
    x.type(kB);
    EXPECT_EQ(next(capture), "48 down 0");
    EXPECT_EQ(next(capture), "48 up 0");
  }
  testing::StandInLogind logind;
  std::optional<ScopedEnv> bus;
};

// logind asks this session to lock, or the system to get ready for sleep:
// the keyboard is given back and left to the locker that the same request
// starts, even when a key is typed into the still focused window at once.
// In every row another client's grab (the locker's) succeeds within a
// second; the keyboard is taken again once that grab ends.
TEST_F(X11CaptureWithLogind, ALockThatLogindAsksForIsLeftToTheLocker) {
  struct Row {
    const char* what;
    bool sleep;  // PrepareForSleep, else Lock
    bool key;    // a key typed into the window just after the keyboard is given back
  };
  const Row rows[] = {
      {"Lock", false, false},
      {"Lock, then a key", false, true},
      {"PrepareForSleep", true, false},
      {"PrepareForSleep, then a key", true, true},
  };
  x.focus(viewer);
  MacOsScanCapture capture(false);
  ASSERT_NO_FATAL_FAILURE(start(capture));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(x.wait_held(true));
    x.forget_focus_changes();
    const auto asked = Clock::now();
    ASSERT_TRUE(row.sleep ? logind.prepare_for_sleep(true) : logind.lock());
    expect_given_back(asked);
    if (row.key) x.type(kC);
    OtherClient locker(x);
    ASSERT_TRUE(locker.connected());
    ASSERT_TRUE(locker.grab_by(asked + kGiveBackWithin)) << "the locker could not take the keyboard";
    EXPECT_TRUE(x.wait_focus(NotifyGrab));
    x.type(kC);  // the password
    locker.let_go();
    EXPECT_TRUE(x.wait_focus(NotifyUngrab));
    EXPECT_TRUE(x.wait_focus(NotifyGrab)) << "the keyboard was not taken again after the locker";
    expect_b(capture);
    if (row.sleep) {
      ASSERT_TRUE(logind.prepare_for_sleep(false));
    }
  }
  expect_settled(capture, x);
}

// Where this process is in no session's scope and the desktop named none,
// logind is asked for the user's display session ("auto"): its Lock is
// followed.
TEST_F(X11CaptureWithLogind, TheUsersDisplaySessionIsFollowedWhenThisProcessHasNone) {
  ScopedEnv no_session("XDG_SESSION_ID", nullptr);
  logind.answer_auto_only();
  x.focus(viewer);
  MacOsScanCapture capture(false);
  ASSERT_NO_FATAL_FAILURE(start(capture));
  x.forget_focus_changes();
  const auto asked = Clock::now();
  ASSERT_TRUE(logind.lock());
  expect_given_back(asked);
  expect_settled(capture, x);
}

// A Lock for another session gives nothing back.
TEST_F(X11CaptureWithLogind, ALockOfAnotherSessionKeepsTheKeyboard) {
  x.focus(viewer);
  MacOsScanCapture capture(false);
  ASSERT_NO_FATAL_FAILURE(start(capture));
  x.forget_focus_changes();
  ASSERT_TRUE(logind.lock(testing::StandInLogind::kOtherSessionPath));
  EXPECT_FALSE(x.notice_within(NotifyUngrab, 500ms)) << "the keyboard was given back";
  EXPECT_TRUE(x.keyboard_held());
  expect_b(capture);
  expect_settled(capture, x);
}

// A lock that logind asked for is over when logind says so (Unlock, the end
// of the sleep, the session's locked hint cleared) or when no locker took
// the keyboard within the grace: until then a key or a click into the
// window takes nothing; then the window's next use (a click) does.
TEST_F(X11CaptureWithLogind, ALockIsOverWhenLogindSaysSoOrNoLockerCame) {
  constexpr auto kLongGrace = 60s;
  constexpr auto kShortGrace = 1500ms;
  struct Row {
    const char* what;
    std::function<bool()> request;
    std::function<bool()> over;  // none: the grace passes
  };
  const Row rows[] = {
      {"Lock, then Unlock", [&] { return logind.lock(); }, [&] { return logind.unlock(); }},
      {"Lock, then the locked hint cleared", [&] { return logind.lock(); }, [&] { return logind.locked_hint(false); }},
      {"PrepareForSleep, then its end", [&] { return logind.prepare_for_sleep(true); },
       [&] { return logind.prepare_for_sleep(false); }},
      {"Lock, and no locker within the grace", [&] { return logind.lock(); }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScopedX11Backend backend({.locker_grace = row.over ? kLongGrace : kShortGrace});
    x.focus(viewer);
    MacOsScanCapture capture(false);
    ASSERT_NO_FATAL_FAILURE(start(capture));
    x.forget_focus_changes();
    const auto asked = Clock::now();
    ASSERT_TRUE(row.request());
    expect_given_back(asked);
    x.type(kC);
    x.click(50, 50);
    EXPECT_FALSE(x.notice_within(NotifyGrab, 300ms)) << "the keyboard was taken during the lock";
    if (row.over) {
      ASSERT_TRUE(logind.locked_hint(true));
      ASSERT_TRUE(row.over());
    }
    // Clicks until one comes after the end of the lock.
    const auto deadline = Clock::now() + kWaitLimit;
    bool taken = false;
    while (!taken && Clock::now() < deadline) {
      x.click(50, 50);
      taken = x.wait_focus(NotifyGrab, Clock::now() + 100ms);
    }
    ASSERT_TRUE(taken) << "the keyboard was not taken again";
    expect_b(capture);
    expect_settled(capture, x);
  }
}

}  // namespace
}  // namespace lumaphore::input
