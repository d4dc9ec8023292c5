// Keyboard grabs and the window's activation: the filter's verdict on focus
// events, and on a real X server (a private Xvfb, in a child process under
// Qt's X11 platform) another connection's grab of the keyboard leaves the
// application active, while a real change of the focus during a grab still
// makes it inactive. Without the filter the grab makes it inactive: the
// child is run both ways. Skipped where Xvfb is not installed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xproto.h>

#include "lumaphore/toolkit/keyboard_grab_focus.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"

// Last: Xlib's macros (None, Bool, KeyPress ...) must not reach the headers above.
#include <X11/Xlib.h>

extern "C" char** environ;

namespace lumaphore::toolkit {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kChildEnv = "LUMAPHORE_TEST_GRAB_CHILD";  // "filter" or "plain"

TEST(KeyboardGrabFocus, DropsTheFocusEventsOfAGrabsStartAndEndOnly) {
  const struct {
    std::uint8_t type;
    std::uint8_t mode;
    bool dropped;
  } cases[] = {
      {XCB_FOCUS_OUT, XCB_NOTIFY_MODE_GRAB, true},
      {XCB_FOCUS_IN, XCB_NOTIFY_MODE_GRAB, true},
      {XCB_FOCUS_OUT, XCB_NOTIFY_MODE_UNGRAB, true},
      {XCB_FOCUS_IN, XCB_NOTIFY_MODE_UNGRAB, true},
      {XCB_FOCUS_IN | 0x80, XCB_NOTIFY_MODE_GRAB, true},  // sent by a client
      {XCB_FOCUS_OUT, XCB_NOTIFY_MODE_NORMAL, false},
      {XCB_FOCUS_IN, XCB_NOTIFY_MODE_NORMAL, false},
      {XCB_FOCUS_OUT, XCB_NOTIFY_MODE_WHILE_GRABBED, false},
      {XCB_FOCUS_IN, XCB_NOTIFY_MODE_WHILE_GRABBED, false},
      {XCB_KEY_PRESS, XCB_NOTIFY_MODE_GRAB, false},  // the same byte in another event is no mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " mode " + std::to_string(c.mode));
    xcb_focus_in_event_t event{};
    event.response_type = c.type;
    event.mode = c.mode;
    EXPECT_EQ(is_keyboard_grab_focus_change(&event), c.dropped);
  }
}

// Counts the focus events of grabs that reach the application.
class GrabFocusCounter final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t kind = e->response_type & 0x7F;
    if (kind != XCB_FOCUS_IN && kind != XCB_FOCUS_OUT) return false;
    const auto mode = static_cast<const xcb_focus_in_event_t*>(message)->mode;
    if (mode == XCB_NOTIFY_MODE_GRAB) ++grabbed;
    if (mode == XCB_NOTIFY_MODE_UNGRAB) ++ungrabbed;
    return false;
  }
  int grabbed = 0;
  int ungrabbed = 0;
};

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;  // a safety net only
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(20);
  }
  return true;
}

bool active(QWidget& window) {
  return QGuiApplication::applicationState() == Qt::ApplicationActive && window.isActiveWindow();
}

// The child's part: run under Qt's X11 platform on the parent's Xvfb.
void grabWhileActive(bool filter) {
  auto& app = testing::qt_application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  if (filter) ignore_focus_changes_of_keyboard_grabs();
  GrabFocusCounter counter;
  app.installNativeEventFilter(&counter);  // installed last, it sees the events first

  QWidget window;
  window.resize(200, 100);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(waitFor([&] { return active(window); })) << "the window never became active";

  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const Window root = DefaultRootWindow(other);
  ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, False);
  ASSERT_TRUE(waitFor([&] { return counter.grabbed > 0; })) << "no focus event of the grab arrived";
  // Qt deactivates 400 ms after a focus-out that no focus-in follows; its
  // timer, due well before this wait ends, has had its turn by then.
  QTest::qWait(1500);
  EXPECT_EQ(active(window), filter) << "a grab by another connection changed the activation";

  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  ASSERT_TRUE(waitFor([&] { return counter.ungrabbed > 0; }));
  EXPECT_TRUE(waitFor([&] { return active(window); })) << "the window did not come back after the grab";

  if (filter) {
    // A real move of the focus during a grab still deactivates.
    const Window elsewhere = XCreateSimpleWindow(other, root, 250, 150, 40, 40, 0, 0, 0);
    XMapWindow(other, elsewhere);
    XSync(other, False);
    ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSetInputFocus(other, elsewhere, RevertToParent, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(waitFor([&] { return !active(window); })) << "a real focus change during a grab was dropped";
    XUngrabKeyboard(other, CurrentTime);
    XDestroyWindow(other, elsewhere);
  }
  app.removeNativeEventFilter(&counter);
  XCloseDisplay(other);
}

TEST(KeyboardGrabFocus, ChildUnderX11) {
  const char* mode = std::getenv(kChildEnv);
  if (!mode) GTEST_SKIP() << "runs in the child process of AnotherConnectionsGrabLeavesTheApplicationActive";
  grabWhileActive(std::strcmp(mode, "filter") == 0);
}

// A private Xvfb that picks a free display itself (-displayfd).
class Xvfb {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {kXvfb, "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, kXvfb, &actions, nullptr, const_cast<char**>(argv), environ);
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
    while (poll(&pfd, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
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

int runChild(const std::string& display, const char* mode) {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan.assign(entry).append(":");
      continue;
    }
    if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
        entry.rfind("GTEST_", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) {
      continue;
    }
    env.emplace_back(entry);
  }
  // The child checks the activation only; what Qt's X11 platform and the X
  // libraries keep until exit is not this test's to judge.
  env.push_back(asan.append("detect_leaks=0"));
  env.emplace_back("QT_QPA_PLATFORM=xcb");
  std::string display_entry = "DISPLAY=";
  display_entry.append(display);
  env.push_back(std::move(display_entry));
  std::string child_mode = kChildEnv;
  child_mode.append("=").append(mode);
  env.push_back(std::move(child_mode));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=KeyboardGrabFocus.ChildUnderX11";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(KeyboardGrabFocus, AnotherConnectionsGrabLeavesTheApplicationActive) {
  if (std::getenv(kChildEnv)) GTEST_SKIP() << "already the child";
  if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // A server of its own for each child: after one child's grabs and exit, a
  // loaded machine's server has been seen to leave the next connection
  // unanswered.
  for (const char* mode : {"filter", "plain"}) {
    SCOPED_TRACE(mode);
    Xvfb server;
    ASSERT_TRUE(server.start());
    EXPECT_EQ(runChild(server.name(), mode), 0) << "the child's checks failed (its output is above)";
  }
}

}  // namespace
}  // namespace lumaphore::toolkit
