// The whole application on a real X server, driven only through the server
// as a user's mouse and keyboard are: the program's own start (run_shell,
// the real shell, user interface and engine) under Qt's X11 platform, and
// every click, move, wheel turn and key sent with xdotool (XTest), so it
// passes the X server, Qt's event delivery and the keyboard tap's grab as a
// user's would. The driver only looks: it finds widgets by their keys and
// tooltips to know where to point, and reads what the development stack's
// host received from its input log (one line per event, see
// dev_stack.hpp). Window dumps (xwd) of each step go to a folder kept as
// the test's artefacts.
//
//   LUMAPHORE_DRIVE_INPUT_LOG  the development stack's input log
//   LUMAPHORE_DRIVE_DUMPS      folder for the window dumps
//   LUMAPHORE_DRIVE_KEYS       key presses to type (each also released; default kDefaultKeys)
//   LUMAPHORE_DRIVE_STEPS=cycles  many sessions instead (see cycles()), with
//   LUMAPHORE_DRIVE_CYCLES, LUMAPHORE_DRIVE_WARMUP, LUMAPHORE_DRIVE_MAX_SLOPE_KB,
//   LUMAPHORE_DRIVE_MAX_ANON_GROWTH_KB
//
// Steps: sign in by pairing code, connect to the host on the local network,
// hover at points of the picture at two window sizes (one letter-boxed) and
// check the host's pointer positions, click, drag and turn the wheel, type
// the keys and check every press and release arrived in order, switch the
// screen saver on and off and type, checking each key arrived once, hold a key
// while another program takes the focus and check the host let it go, type
// the moment the focus comes back and check every press and release arrived
// once and in order, let another program hold the keyboard as the focus
// comes back, longer than the keyboard tap tries to take it, and type once it
// lets go (a click into the picture first or not), checking each key arrived
// once and in order and the tap took the keyboard again while the capture
// never ended, open the settings page with the toolbar's gear and type
// an approval code into its dialog (it shows there and reaches nothing at
// the host), close both and type at the host again, find each
// toolbar button by its tooltip, switch the statistics on with it, type
// until they show the time from input to picture, and disconnect with it. With LUMAPHORE_DRIVE_STEPS=status-pointer it signs in,
// connects and checks the pointer over the picture and, once the session is
// lost for good (LUMAPHORE_DRIVE_STACK_PID, the development stack, goes
// away), over the error screen. Every wait is bounded; the program ends by
// itself with 0 when every step passed.

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "drive_steps.hpp"
#include "widgets_shown.hpp"
#include "x_driven_main.hpp"
#include "x_cursor.hpp"
#include "x_saver.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartWithin = 30s;
constexpr auto kSignInWithin = 60s;
constexpr auto kPictureWithin = 60s;
constexpr auto kStepWithin = 20s;
constexpr auto kKeysWithin = 60s;
// The keys typed while the keyboard tap takes the keyboard back reach the
// host at once, not only when something else makes the tap take it.
constexpr auto kGapKeysWithin = 2s;
// Noticing the lost session, then its three reconnects (1, 3 and 6 s apart)
// and their failures: about 50 s here, a safety net well above.
constexpr auto kGivenUpWithin = 110s;
// Key presses typed when LUMAPHORE_DRIVE_KEYS does not say: 2000 key events,
// about five seconds of typing.
constexpr int kDefaultKeys = 1000;
// Times the focus is given away and back with keys typed at its return.
constexpr int kFocusRounds = 3;
// How long another program holds the keyboard once the focus is back at the
// viewer: several times what the keyboard tap tries for before it waits.
constexpr auto kOtherProgramHolds = 2s;
// What the keyboard tap logs when another program holds the keyboard as it
// would take it, and what the capture logs when it ends.
constexpr const char* kTapWaitsLine = "another client holds the keyboard";
constexpr const char* kCaptureEndedLine = "keyboard capture is no longer installed";
// The development stack's picture (its default size).
constexpr double kHostWidth = 1280;
constexpr double kHostHeight = 720;
// A pointer position the host reports may be this far from the expected
// one, in pixels of the picture on the screen.
constexpr double kPointerTolerance = 1.0;

// The cycles road's bounds: sessions at most, and those left out of the
// slope by default (the first sessions fill caches that then stay).
constexpr int kMaxCycles = 500;
constexpr int kDefaultWarmup = 5;
// Open files may come and go with the program's own work (the log's
// rotation, a socket being set up): this many above the count after signing
// in are not a leak.
constexpr int kFdSlack = 2;
// Threads the first session starts for the whole process (the engine's
// decoding, playing and input threads, GLib's and GStreamer's own, GLib's
// D-Bus thread where the keyboard capture finds a system bus).
constexpr const char* kStayingThreads[] = {"lumaphore-video", "lumaphore-audio", "lumaphore-input", "gmain",
                                           "dconf worker",    "GstSystemClock",  "gdbus"};
// Threads of Qt's global pool and of GLib's shared pools (GStreamer's DTLS
// elements hand their timeouts to one): a session may start them, they end by
// themselves once idle for a while (GLib's after 15 s) and the next session's
// work reuses them. So they are counted apart: after the warm-up there may be
// no more of either kind than the most seen after a warm-up session.
constexpr const char* kQtPoolThread = "Thread (pooled)";
constexpr std::string_view kGlibPoolThread = "pool-";
using lumaphore::whole_app::kWindowClosed;

const QString kLanHost = QStringLiteral("Studio desktop");
const QString kRelayHost = QStringLiteral("Remote workstation");

using lumaphore::whole_app::env;

bool pooled(const std::string& thread_name) {
  return thread_name == kQtPoolThread || thread_name.starts_with(kGlibPoolThread);
}

// The process's memory, threads and open files now: the bytes the allocator
// has handed out and not had back (in its arenas and in mappings of their
// own), the resident size and its anonymous part (/proc/self); the threads
// outside the pools and, apart, those of GLib's pools and of Qt's.
struct ProcessFigures {
  double rss_kb = 0;
  double anon_kb = 0;
  double heap_kb = 0;
  int threads = 0;
  int glib_pool = 0;
  int qt_pool = 0;
  int fds = 0;

  static ProcessFigures now() {
    ProcessFigures out;
    const struct mallinfo2 heap = mallinfo2();
    out.heap_kb = static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") status >> out.rss_kb;
      if (key == "RssAnon:") status >> out.anon_kb;
      status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    for (const auto& [id, name] : thread_names()) {
      if (name == kQtPoolThread) {
        ++out.qt_pool;
      } else if (name.starts_with(kGlibPoolThread)) {
        ++out.glib_pool;
      } else {
        ++out.threads;
      }
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      ++out.fds;
    }
    return out;
  }
  // The process's threads now: id -> name.
  static std::map<std::string, std::string> thread_names() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      if (std::getline(comm, name)) out[it->path().filename().string()] = name;
    }
    return out;
  }
  std::string line() const {
    char text[160];
    std::snprintf(text, sizeof text, "heap_kb=%.0f anon_kb=%.0f rss_kb=%.0f threads=%d glib_pool=%d qt_pool=%d fds=%d",
                  heap_kb, anon_kb, rss_kb, threads, glib_pool, qt_pool, fds);
    return text;
  }
};

// The least-squares slope of `ys` over their indices; 0 for fewer than two.
double least_squares_slope(const std::vector<double>& ys) {
  const double n = static_cast<double>(ys.size());
  if (ys.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += ys[i];
    sxx += x * x;
    sxy += x * ys[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// One line of the input log.
struct Received {
  std::string host, channel, what;
  std::vector<std::string> fields;
};

std::vector<Received> readInputLog() {
  std::vector<Received> out;
  std::ifstream log(env("LUMAPHORE_DRIVE_INPUT_LOG"));
  std::string line;
  while (std::getline(log, line)) {
    std::vector<std::string> parts;
    std::stringstream split(line);
    std::string part;
    while (std::getline(split, part, '\t')) parts.push_back(part);
    if (parts.size() < 3) continue;
    Received r{parts[0], parts[1], parts[2], {parts.begin() + 3, parts.end()}};
    out.push_back(std::move(r));
  }
  return out;
}

// The program's own log (the script sets XDG_STATE_HOME).
std::filesystem::path clientLog() { return std::filesystem::path(env("XDG_STATE_HOME")) / "Lumaphore" / "client.log"; }

// The lines of the program's own log that hold `text`.
int clientLogLinesWith(const std::string& text) {
  std::ifstream log(clientLog());
  int n = 0;
  std::string line;
  while (std::getline(log, line)) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The keys typed: letters and digits with their set-1 scan codes.
struct TypedKey {
  const char* keysym;
  unsigned scan;
};
constexpr TypedKey kKeys[] = {
    {"a", 0x1E}, {"b", 0x30}, {"c", 0x2E}, {"d", 0x20}, {"e", 0x12}, {"f", 0x21}, {"g", 0x22}, {"h", 0x23},
    {"i", 0x17}, {"j", 0x24}, {"k", 0x25}, {"l", 0x26}, {"m", 0x32}, {"n", 0x31}, {"o", 0x18}, {"p", 0x19},
    {"q", 0x10}, {"r", 0x13}, {"s", 0x1F}, {"t", 0x14}, {"u", 0x16}, {"v", 0x2F}, {"w", 0x11}, {"x", 0x2D},
    {"y", 0x15}, {"z", 0x2C}, {"1", 0x02}, {"2", 0x03}, {"3", 0x04}, {"4", 0x05}, {"5", 0x06}, {"6", 0x07},
    {"7", 0x08}, {"8", 0x09}, {"9", 0x0A}, {"0", 0x0B},
};

class XDriver : lumaphore::whole_app::XSteps {
 public:
  int run() {
    if (env("LUMAPHORE_DRIVE_STEPS") == "cycles") return cycles();
    const bool ok = env("LUMAPHORE_DRIVE_STEPS") == "status-pointer"
                        ? signIn() && connect() && pointerOverTheErrorScreen()
                        : signIn() && connect() && hoverAtTwoSizes() && clickDragAndWheel() && typeKeys() &&
                              keysAfterTheScreenSaver() && focusLossWithAKeyHeld() && keysAsTheFocusComesBack() &&
                              keysAfterAnotherProgramHeldTheKeyboard() && keysOnTheSettingsPage() && toolbar();
    if (!ok) {
      dump("failed");
      return 1;
    }
    say("every step passed");
    return 0;
  }

 private:
  // ---- many sessions ----

  // The cycles road: sign in, then LUMAPHORE_DRIVE_CYCLES sessions (connect,
  // a typed key the host reports, disconnect), alternating the host on the
  // local network and the one behind the relay. After each session has
  // ended (its threads gone), one line "cycle N host=... heap_kb=...
  // anon_kb=... rss_kb=... threads=... glib_pool=... qt_pool=... fds=..." of
  // the process's own figures. Then, over the cycles after
  // LUMAPHORE_DRIVE_WARMUP (default 5), the least-squares slope of each memory
  // figure, and the growth of the anonymous resident memory: its mean over
  // those cycles less what it was after signing in. When set,
  // LUMAPHORE_DRIVE_MAX_SLOPE_KB bounds the heap's slope, what the sessions
  // leave allocated, and LUMAPHORE_DRIVE_MAX_ANON_GROWTH_KB that growth, which
  // holds the free memory the allocator keeps resident beside the heap
  // (spread over arenas of the sessions' threads, or not given back once no
  // session is live). That memory does not grow session by session: it
  // stands megabytes higher from the first sessions on, and from one session
  // to the next it moves by megabytes with whether the last pictures were
  // freed before the allocator gave its free memory back or after, so its
  // slope and the resident size's say little. No thread or open file may
  // stay behind, and after the warm-up no more pool threads of either kind
  // than the most seen after a warm-up session (the first at least).
  // Then the window is closed as a user closes it: the line "closing the
  // window at NS" gives the wall clock (ns since the epoch) for the script,
  // which measures how long the program takes to end after it.
  int cycles() {
    const int count = std::clamp(std::atoi(env("LUMAPHORE_DRIVE_CYCLES").c_str()), 1, kMaxCycles);
    const std::string warm = env("LUMAPHORE_DRIVE_WARMUP");
    const int warmup = std::clamp(warm.empty() ? kDefaultWarmup : std::atoi(warm.c_str()), 0, std::max(0, count - 2));
    if (!signIn()) return 1;
    if (!waitFor([&] { return tile(kRelayHost) != nullptr; }, kSignInWithin)) {
      failed("the device list did not show " + kRelayHost.toStdString());
      return 1;
    }
    std::vector<ProcessFigures> figures;
    const ProcessFigures signedIn = ProcessFigures::now();
    say("signed in: " + signedIn.line());
    for (int i = 0; i < count; ++i) {
      const QString& host = i % 2 == 0 ? kLanHost : kRelayHost;
      if (!sessionCycle(host, i == 0)) return 1;
      figures.push_back(ProcessFigures::now());
      say("cycle " + std::to_string(i + 1) + " host=" + (i % 2 == 0 ? "lan" : "relay") + " " + figures.back().line());
    }
    const auto after_warmup = [&](double ProcessFigures::*figure) {
      std::vector<double> ys;
      for (std::size_t i = static_cast<std::size_t>(warmup); i < figures.size(); ++i) ys.push_back(figures[i].*figure);
      return ys;
    };
    const double heap_slope = least_squares_slope(after_warmup(&ProcessFigures::heap_kb));
    const auto anon = after_warmup(&ProcessFigures::anon_kb);
    const double anon_growth = std::accumulate(anon.begin(), anon.end(), 0.0) / static_cast<double>(anon.size()) -
                               signedIn.anon_kb;
    char line[320];
    std::snprintf(line, sizeof line,
                  "slopes over cycles %d..%d, kB per cycle: heap %.1f, anonymous %.1f, resident %.1f (heap %.1f MB "
                  "after signing in, %.1f MB at the end); anonymous %.0f kB above signing in (mean)",
                  warmup + 1, count, heap_slope, least_squares_slope(anon),
                  least_squares_slope(after_warmup(&ProcessFigures::rss_kb)), signedIn.heap_kb / 1024.0,
                  figures.back().heap_kb / 1024.0, anon_growth);
    say(line);
    // Every bound is checked, each one broken said.
    bool ok = true;
    const std::string bound = env("LUMAPHORE_DRIVE_MAX_SLOPE_KB");
    if (!bound.empty() && heap_slope > std::atof(bound.c_str())) {
      ok = failed("the heap in use grows by " + std::to_string(heap_slope) + " kB per session (at most " + bound + ")");
    }
    const std::string anon_bound = env("LUMAPHORE_DRIVE_MAX_ANON_GROWTH_KB");
    if (!anon_bound.empty() && anon_growth > std::atof(anon_bound.c_str())) {
      ok = failed("the anonymous resident memory stood " + std::to_string(anon_growth) +
                  " kB above signing in on average (at most " + anon_bound + ")");
    }
    if (figures.back().threads > figures.front().threads || figures.back().fds > figures.front().fds + kFdSlack) {
      ok = failed("sessions left threads or open files behind: " + figures.back().line() + " against " +
                  figures.front().line() + " after the first");
    }
    // The pools' threads after the warm-up (at least the first session).
    const std::size_t pools_settled = static_cast<std::size_t>(std::max(warmup, 1));
    int glib_pool = 0, qt_pool = 0;
    for (std::size_t i = 0; i < figures.size(); ++i) {
      if (i < pools_settled) {
        glib_pool = std::max(glib_pool, figures[i].glib_pool);
        qt_pool = std::max(qt_pool, figures[i].qt_pool);
      } else if (figures[i].glib_pool > glib_pool || figures[i].qt_pool > qt_pool) {
        ok = failed("pool threads grew after the warm-up: cycle " + std::to_string(i + 1) + " " + figures[i].line() +
                    ", at most " + std::to_string(glib_pool) + " of GLib's pools and " + std::to_string(qt_pool) +
                    " of Qt's before");
        break;
      }
    }
    if (!ok) return 1;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    say("every step passed");
    say("closing the window at " + std::to_string(now.count()));
    window_->close();
    return kWindowClosed;
  }

  // One session: connect, a key, disconnect, then wait for the threads the
  // session started to end. The first session also starts the process-wide
  // ones that then stay (kStayingThreads, one of each name).
  bool sessionCycle(const QString& host, bool first) {
    const auto before = ProcessFigures::thread_names();
    if (!clickOn(tile(host))) return false;
    if (!waitFor([&] { return (screen_ = visible("remote-screen")) != nullptr && !visible("video-status"); },
                 kPictureWithin)) {
      return failed("no picture of " + host.toStdString());
    }
    const std::size_t logged = readInputLog().size();
    if (!xdotool({"key", "k"})) return false;
    const bool typed = waitFor(
        [&] {
          const auto got = keyEventsSince(logged, host);
          return std::find(got.begin(), got.end(), "25 up") != got.end();
        },
        kStepWithin);
    if (!typed) return failed(host.toStdString() + " did not report the typed key");
    if (!showToolbarAfresh()) return false;
    if (!clickOn(byTooltip(QStringLiteral("연결 해제")))) return false;
    if (!waitFor([&] { return !visible("viewer-screen") && tile(host); }, kStepWithin)) {
      return failed("the disconnect button did not return to the device list");
    }
    std::string left;
    const auto ended = [&] {
      std::map<std::string, int> started;
      for (const auto& [id, name] : ProcessFigures::thread_names()) {
        if (!before.contains(id)) ++started[name];
      }
      left.clear();
      for (const auto& [name, n] : started) {
        if (pooled(name)) continue;
        const bool stays = first && std::find(std::begin(kStayingThreads), std::end(kStayingThreads), name) !=
                                        std::end(kStayingThreads);
        if (n > (stays ? 1 : 0)) left += " " + name + " (" + std::to_string(n) + ")";
      }
      return left.empty();
    };
    if (!waitFor(ended, kStepWithin)) return failed("threads of the session did not end:" + left);
    return true;
  }

  // ---- steps ----

  bool signIn() {
    say("waiting for the sign-in screen");
    QWidget* pair = nullptr;
    if (!waitFor([&] { return (pair = enabled("pair-sign-in")) != nullptr; }, kStartWithin)) {
      return failed("no enabled \"pair-sign-in\" button");
    }
    window_ = pair->window();
    if (!xdotool({"windowfocus", "--sync", QString::number(window_->winId())})) return false;
    dump("sign-in");
    if (!clickOn(pair)) return false;
    if (!waitFor([&] { return tile(kLanHost) != nullptr; }, kSignInWithin)) {
      return failed("the device list did not show " + kLanHost.toStdString());
    }
    dump("device-list");
    return true;
  }

  bool connect() {
    say("connecting to " + kLanHost.toStdString());
    if (!clickOn(tile(kLanHost))) return false;
    if (!waitFor([&] { return (screen_ = visible("remote-screen")) != nullptr && !visible("video-status"); },
                 kPictureWithin)) {
      return failed("no picture of " + kLanHost.toStdString());
    }
    // The window is full screen while the viewer is open; the picture's box
    // follows the frame size once it is known.
    pump(1s);
    dump("picture");
    return true;
  }

  bool hoverAtTwoSizes() {
    if (!leaveFullScreen()) return false;
    // A window of the picture's own shape, then one of another shape, in
    // which the picture is letter-boxed.
    const struct {
      int width, height;
      bool letterBoxed;
      const char* name;
    } sizes[] = {{1024, 576, false, "full"}, {900, 700, true, "letter-boxed"}};
    for (const auto& size : sizes) {
      if (!xdotool({"windowsize", "--sync", QString::number(window_->winId()), QString::number(size.width),
                    QString::number(size.height)})) {
        return false;
      }
      if (!waitFor([&] { return window_->width() == size.width && window_->height() == size.height; },
                   kStepWithin)) {
        return failed("the window did not take the size " + std::to_string(size.width) + "x" +
                      std::to_string(size.height) + " (it is " + std::to_string(window_->width()) + "x" +
                      std::to_string(window_->height()) + ")");
      }
      pump(1s);
      const QRectF box = pictureBox();
      const bool boxed = std::abs(box.width() - screen_->width()) >= 2 || std::abs(box.height() - screen_->height()) >= 2;
      if (size.letterBoxed && !boxed) {
        return failed("the picture is not letter-boxed at " + std::to_string(size.width) + "x" +
                      std::to_string(size.height));
      }
      dump(std::string("window-") + size.name);
      if (!hoverChecks(size.name)) return false;
    }
    return true;
  }

  // Moves the pointer without a button to points of the picture and waits
  // each time for the host to report the position it maps to.
  bool hoverChecks(const std::string& where) {
    const QRectF box = pictureBox();
    say("hovering over the picture (" + where + ", picture " + std::to_string(int(box.width())) + "x" +
        std::to_string(int(box.height())) + " at " + std::to_string(int(box.x())) + "," +
        std::to_string(int(box.y())) + ")");
    const double fractions[][2] = {{0.2, 0.5}, {0.5, 0.6}, {0.8, 0.9}, {0.35, 0.75}, {0.1, 0.95}, {0.65, 0.4}};
    QWidget* capture = screen_->findChild<QWidget*>(QStringLiteral("remote-mouse-capture"));
    if (!capture) return failed("the remote screen has no pointer capture");
    int checked = 0;
    for (const auto& f : fractions) {
      const QPointF local(box.x() + f[0] * box.width(), box.y() + f[1] * box.height());
      const QPoint global = screen_->mapToGlobal(local.toPoint());
      // A point under the toolbar or the menu button is not the picture's.
      QWidget* under = QApplication::widgetAt(global);
      if (!under || !capture->isAncestorOf(under)) continue;
      ++checked;
      const auto before = readInputLog().size();
      if (!xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())})) return false;
      const QPointF expected = (QPointF(screen_->mapFromGlobal(global)) - box.topLeft());
      std::string seen = "nothing";
      const bool arrived = waitFor(
          [&] {
            const auto log = readInputLog();
            for (std::size_t i = before; i < log.size(); ++i) {
              const auto& r = log[i];
              if (r.host != kLanHost.toStdString() || r.what != "mouse" || r.fields.size() < 3) continue;
              if (r.fields[0] != "move") continue;
              seen = r.channel + " " + r.fields[1] + "," + r.fields[2];
              const double x = std::stod(r.fields[1]) / 65535.0 * box.width();
              const double y = std::stod(r.fields[2]) / 65535.0 * box.height();
              if (r.channel == "ptr" && std::abs(x - expected.x()) <= kPointerTolerance &&
                  std::abs(y - expected.y()) <= kPointerTolerance) {
                return true;
              }
            }
            return false;
          },
          kStepWithin);
      if (!arrived) {
        return failed("hovering at " + std::to_string(global.x()) + "," + std::to_string(global.y()) +
                      ": the host did not report the pointer there (last seen: " + seen + ")");
      }
    }
    if (checked < 4) return failed("fewer than 4 points of the picture were free to hover over");
    say("the host's pointer followed " + std::to_string(checked) + " hover moves");
    dump("hovered-" + where);
    return true;
  }

  bool clickDragAndWheel() {
    const QRectF box = pictureBox();
    const auto at = [&](double fx, double fy) {
      return screen_->mapToGlobal(QPointF(box.x() + fx * box.width(), box.y() + fy * box.height()).toPoint());
    };
    const QPoint a = at(0.3, 0.5), b = at(0.6, 0.7);
    const auto before = readInputLog().size();
    say("click, drag and wheel");
    if (!xdotool({"mousemove", QString::number(a.x()), QString::number(a.y()), "click", "1"})) return false;
    if (!xdotool({"mousedown", "3"})) return false;
    if (!xdotool({"mousemove", QString::number(b.x()), QString::number(b.y())})) return false;
    if (!xdotool({"mouseup", "3"})) return false;
    if (!xdotool({"click", "5"}) || !xdotool({"click", "4"})) return false;
    // What the host must see, in this order (moves in between are allowed).
    const std::vector<std::string> wanted = {"down left", "up left", "down right", "move right*", "up right",
                                             "scroll 0 1", "scroll 0 -1"};
    std::string seen;
    const bool arrived = waitFor(
        [&] {
          const auto log = readInputLog();
          std::size_t next = 0;
          seen.clear();
          for (std::size_t i = before; i < log.size() && next < wanted.size(); ++i) {
            const auto& r = log[i];
            if (r.host != kLanHost.toStdString() || r.what != "mouse" || r.fields.size() < 6) continue;
            std::string got = r.fields[0] == "scroll" ? "scroll " + r.fields[4] + " " + r.fields[5]
                                                      : r.fields[0] + " " + r.fields[3];
            if (r.fields[0] != "move") seen += (seen.empty() ? "" : ", ") + got;
            if (wanted[next] == "move right*") {
              // The drag: a move with the button held, at the drag's end.
              if (r.fields[0] == "move") {
                const double x = std::stod(r.fields[1]) / 65535.0 * box.width();
                const QPointF end = QPointF(screen_->mapFromGlobal(b)) - box.topLeft();
                if (std::abs(x - end.x()) <= kPointerTolerance) ++next;
              }
              continue;
            }
            if (got == wanted[next]) ++next;
          }
          return next == wanted.size();
        },
        kStepWithin);
    if (!arrived) return failed("the host did not report the click, the drag and the wheel (seen: " + seen + ")");
    say("the host received the click, the drag and both wheel turns");
    dump("clicked");
    return true;
  }

  bool typeKeys() {
    const int count =
        env("LUMAPHORE_DRIVE_KEYS").empty() ? kDefaultKeys : std::atoi(env("LUMAPHORE_DRIVE_KEYS").c_str());
    QStringList args = {"key", "--delay", "1"};
    std::vector<std::string> wanted;
    for (int i = 0; i < count; ++i) {
      const auto& k = kKeys[(i * 7) % std::size(kKeys)];
      args << QString::fromLatin1(k.keysym);
      char scan[8];
      std::snprintf(scan, sizeof scan, "%x", k.scan);
      wanted.push_back(std::string(scan) + " down");
      wanted.push_back(std::string(scan) + " up");
    }
    const auto before = readInputLog().size();
    say("typing " + std::to_string(count) + " keys (" + std::to_string(wanted.size()) + " key events)");
    // xdotool takes its arguments in batches so no command line grows long.
    for (int first = 3; first < args.size(); first += 100) {
      QStringList batch = args.mid(0, 3) + args.mid(first, 100);
      if (!xdotool(batch)) return false;
    }
    std::vector<std::string> got;
    const auto collect = [&] {
      got.clear();
      const auto log = readInputLog();
      for (std::size_t i = before; i < log.size(); ++i) {
        const auto& r = log[i];
        if (r.host != kLanHost.toStdString() || r.what != "key" || r.fields.size() < 2) continue;
        got.push_back(r.fields[0] + " " + r.fields[1] + (r.channel == "ctrl" ? "" : " on " + r.channel));
      }
      return got.size() >= wanted.size();
    };
    waitFor(collect, kKeysWithin);
    collect();
    if (got != wanted) {
      std::size_t same = 0;
      while (same < got.size() && same < wanted.size() && got[same] == wanted[same]) ++same;
      return failed("the host received " + std::to_string(got.size()) + " key events of " +
                    std::to_string(wanted.size()) + "; the first difference at event " + std::to_string(same) +
                    " (wanted " + (same < wanted.size() ? wanted[same] : "nothing") + ", got " +
                    (same < got.size() ? got[same] : "nothing") + ")");
    }
    say("the host received every press and release, in order (" + std::to_string(got.size()) + ")");
    dump("typed");
    return true;
  }

  // The X screen saver on and off again while the viewer keeps the focus it
  // has had since the session started: the keyboard tap gives the keyboard
  // back while the saver is on (a screen locker may take it), and the keys
  // typed once it is off, the first of which reaches the window before the
  // grab is back, each reach the host once and in order, and the tap takes
  // the keyboard again. The grab is watched through the viewer's window's
  // focus notices, not tried: the end of a grab the driver tried would read
  // to the tap as a locker letting go and make it take the keyboard back
  // whatever the viewer did.
  bool keysAfterTheScreenSaver() {
    namespace x = lumaphore::whole_app;
    say("the screen saver on and off, then typing");
    x::XGrabWatch grabs(window_->winId());
    if (!grabs.ok()) return failed("the viewer's window could not be watched for keyboard grabs");
    if (!x::x_screen_saver(true)) return failed("the screen saver could not be switched on");
    const bool givenBack = waitFor([&] { return grabs.seen().find('e') != std::string::npos; }, kStepWithin);
    if (!x::x_screen_saver(false)) return failed("the screen saver could not be switched off");
    if (!givenBack) return failed("the keyboard was not given back while the screen saver was on");
    const std::size_t givenBackAt = grabs.seen().rfind('e');
    const std::size_t before = readInputLog().size();
    if (!xdotool({"key", "--delay", "0", "a", "b"})) return false;
    const std::vector<std::string> wanted = {"1e down", "1e up", "30 down", "30 up"};
    if (!waitFor([&] { return keyEventsSince(before).size() >= wanted.size(); }, kGapKeysWithin)) {
      return failed("the keys typed after the screen saver did not reach the host in " +
                    std::to_string(kGapKeysWithin.count()) + " s");
    }
    if (!waitFor([&] { return grabs.seen().find('t', givenBackAt) != std::string::npos; }, kStepWithin)) {
      return failed("the keyboard was not taken again after the screen saver");
    }
    // A key sent twice would have come with the others.
    pump(200ms);
    const auto got = keyEventsSince(before);
    if (got != wanted) {
      std::string seen;
      for (const auto& k : got) seen += (seen.empty() ? "" : ", ") + k;
      return failed("after the screen saver the host received " + seen);
    }
    say("after the screen saver every key typed reached the host once and in order");
    return true;
  }

  // A key held down while another program's window takes the focus: its
  // release goes to that window, so the viewer must let the key go at the
  // host itself. Then the focus comes back.
  bool focusLossWithAKeyHeld() {
    say("holding a key while another window takes the focus");
    const std::string a = "1e";
    const std::size_t held = readInputLog().size();
    if (!xdotool({"keydown", "a"})) return false;
    if (!waitForKey(held, a + " down")) return failed("the host did not receive the held key's press");
    auto other = otherWindow();
    if (!other) return false;
    const std::size_t before = readInputLog().size();
    if (!xdotool({"windowfocus", "--sync", other->id})) return failed("the other window did not take the focus");
    const bool released = waitForKey(before, a + " up");
    dump("focus-lost");
    // The key's own release reaches the other window, not the host.
    const bool keyUp = xdotool({"keyup", "a"});
    const bool back = xdotool({"windowfocus", "--sync", QString::number(window_->winId())}) &&
                      waitFor([&] { return window_->isActiveWindow(); }, kStepWithin);
    other.reset();
    if (!released) return failed("the host still holds the key after the focus went to another window");
    if (!keyUp || !back) return failed("the focus did not come back to the viewer");
    // A key held long enough repeats as further presses; one release ends it.
    auto keys = keyEventsSince(held);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys != std::vector<std::string>{a + " down", a + " up"}) {
      std::string seen;
      for (const auto& k : keys) seen += (seen.empty() ? "" : ", ") + k;
      return failed("the host received other keys than one press and one release: " + seen);
    }
    say("the host let the held key go when the focus went to another window");
    return true;
  }

  // Keys typed the moment the focus comes back to the viewer: they reach its
  // window before the viewer has switched forwarding on again and the
  // keyboard tap's grab has taken effect, a key held from then on is let go
  // under the grab. Each round: a key held while another program takes the
  // focus (its release at the host says the tap has given the keyboard
  // back), then the focus back with keys typed at once.
  bool keysAsTheFocusComesBack() {
    say("typing the moment the focus comes back, " + std::to_string(kFocusRounds) + " times");
    auto other = otherWindow();
    if (!other) return false;
    const QString& id = other->id;
    const QString viewer = QString::number(window_->winId());
    // g is held across the focus loss, e across the focus's return (the
    // test's X server repeats a key only after a minute held).
    const std::vector<std::string> wanted = {"22 down", "22 up", "30 down", "30 up", "2e down", "2e up",
                                             "20 down", "20 up", "12 down", "12 up", "21 down", "21 up"};
    const std::size_t first = readInputLog().size();
    std::vector<std::string> everyRound;
    for (int round = 1; round <= kFocusRounds; ++round) {
      const std::size_t before = readInputLog().size();
      const bool away = xdotool({"keydown", "g"}) && waitForKey(before, "22 down") &&
                        xdotool({"windowfocus", "--sync", id}) && waitForKey(before, "22 up") &&
                        xdotool({"keyup", "g"});
      if (!away) {
        return failed("round " + std::to_string(round) + ": the held key was not let go when the focus went away");
      }
      const bool typed =
          xdotool({"windowfocus", "--sync", viewer, "key", "--delay", "0", "b", "c", "d", "keydown", "e"}) &&
          waitFor([&] { return window_->isActiveWindow(); }, kStepWithin) && xdotool({"keyup", "e"}) &&
          xdotool({"key", "f"});
      if (!typed) {
        return failed("round " + std::to_string(round) + ": the focus did not come back with the keys typed");
      }
      std::vector<std::string> got;
      waitFor(
          [&] {
            got = keyEventsSince(before);
            return got.size() >= wanted.size();
          },
          kStepWithin);
      got = keyEventsSince(before);
      if (round == 1) dump("focus-back");
      if (got != wanted) {
        std::string seen;
        for (const auto& k : got) seen += (seen.empty() ? "" : ", ") + k;
        return failed("round " + std::to_string(round) + ": the host received " + seen);
      }
      everyRound.insert(everyRound.end(), wanted.begin(), wanted.end());
    }
    other.reset();
    // A key sent twice late would have landed in a later round's share.
    if (keyEventsSince(first) != everyRound) {
      return failed("the rounds' keys reached the host more than once");
    }
    if (!waitFor([&] { return window_->isActiveWindow(); }, kStepWithin)) {
      return failed("the viewer is not the active window after the rounds");
    }
    say("every key typed as the focus came back reached the host once and in order (" +
        std::to_string(kFocusRounds) + " rounds)");
    return true;
  }

  // Another program holds the keyboard (an open menu, a password prompt)
  // while the viewer's window gets the focus back, for longer than the
  // keyboard tap tries to take it: the tap says it waits for the window's
  // next use, and the keyboard capture goes on. Once the other program lets
  // go, "ab" typed into the window, with or without a click into the picture
  // first, reaches the host once and in order within moments, and the tap
  // holds the keyboard again.
  bool keysAfterAnotherProgramHeldTheKeyboard() {
    namespace x = lumaphore::whole_app;
    const struct {
      const char* name;
      bool clickFirst;
    } rounds[] = {{"keys typed", false}, {"a click into the picture, then keys typed", true}};
    say("another program holds the keyboard as the focus comes back");
    if (env("XDG_STATE_HOME").empty() || !std::filesystem::is_regular_file(clientLog())) {
      return failed("the program's log is not at " + clientLog().string());
    }
    auto other = otherWindow();
    if (!other) return false;
    const QString viewer = QString::number(window_->winId());
    const std::vector<std::string> wanted = {"1e down", "1e up", "30 down", "30 up"};
    int n = 0;
    for (const auto& round : rounds) {
      const std::string step = "other-program-" + std::to_string(++n);
      const std::string what = std::string(round.name) + ": ";
      x::XGrabWatch grabs(window_->winId());
      if (!grabs.ok()) return failed("the viewer's window could not be watched for keyboard grabs");
      x::XKeyboardHolder holder;
      if (!holder.ok()) return failed("no connection of its own to the X server to hold the keyboard with");
      const std::size_t before = readInputLog().size();
      const int waited = clientLogLinesWith(kTapWaitsLine);
      if (!xdotool({"windowfocus", "--sync", other->id})) return failed(what + "the other window did not take the focus");
      // The keyboard is the desktop's once the viewer has let it go.
      if (!waitFor([&] { return holder.grab(); }, kStepWithin)) {
        return failed(what + "the viewer kept the keyboard after another window took the focus");
      }
      if (!xdotool({"windowfocus", "--sync", viewer}) ||
          !waitFor([&] { return window_->isActiveWindow(); }, kStepWithin)) {
        return failed(what + "the focus did not come back to the viewer while another program held the keyboard");
      }
      const auto heldUntil = Clock::now() + kOtherProgramHolds;
      const auto ended = [] { return clientLogLinesWith(kCaptureEndedLine) > 0; };
      if (!waitFor([&] { return clientLogLinesWith(kTapWaitsLine) > waited || ended(); }, kStepWithin)) {
        return failed(what + "the keyboard tap did not say it waits while another program holds the keyboard");
      }
      if (ended()) return failed(what + "the keyboard capture ended while another program held the keyboard");
      dump(step + "-holds");
      if (const auto left = heldUntil - Clock::now(); left > 0s) {
        pump(std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      const std::size_t letGoAt = grabs.seen().size();
      holder.letGo();
      if (round.clickFirst) {
        QWidget* capture = screen_->findChild<QWidget*>(QStringLiteral("remote-mouse-capture"));
        if (!capture) return failed("the remote screen has no pointer capture");
        if (!clickOn(capture)) return false;
      }
      if (!xdotool({"key", "--delay", "0", "a", "b"})) return false;
      if (!waitFor([&] { return keyEventsSince(before).size() >= wanted.size(); }, kGapKeysWithin)) {
        const auto got = keyEventsSince(before);
        std::string seen;
        for (const auto& k : got) seen += (seen.empty() ? "" : ", ") + k;
        dump(step + "-keys-missing");
        return failed(what + "the keys typed after another program let go of the keyboard did not reach the host in " +
                      std::to_string(kGapKeysWithin.count()) + " s (received: " + (seen.empty() ? "nothing" : seen) +
                      ")");
      }
      if (!waitFor([&] { return grabs.seen().find('t', letGoAt) != std::string::npos; }, kStepWithin)) {
        return failed(what + "the keyboard tap did not take the keyboard again after another program let go");
      }
      // A key sent twice would have come with the others.
      pump(200ms);
      const auto got = keyEventsSince(before);
      dump(step + "-typed");
      if (got != wanted) {
        std::string seen;
        for (const auto& k : got) seen += (seen.empty() ? "" : ", ") + k;
        return failed(what + "after another program held the keyboard the host received " + seen);
      }
      if (ended()) return failed(what + "the keyboard capture ended after another program held the keyboard");
      say(what + "every key reached the host once and in order, and the viewer holds the keyboard again");
    }
    other.reset();
    if (!waitFor([&] { return window_->isActiveWindow(); }, kStepWithin)) {
      return failed("the viewer is not the active window after another program held the keyboard");
    }
    return true;
  }

  // The settings page opened with the toolbar's gear during the session: the
  // keyboard tap gives the keyboard back, and what is typed there stays
  // there. In the approval dialog a sign-in code typed into its field shows
  // in the field and reaches nothing at the host, and Escape closes the
  // dialog. Back in the session the tap takes the keyboard again and a key
  // typed reaches the host.
  bool keysOnTheSettingsPage() {
    namespace x = lumaphore::whole_app;
    say("the settings page during the session: typing an approval code");
    x::XGrabWatch grabs(window_->winId());
    if (!grabs.ok()) return failed("the viewer's window could not be watched for keyboard grabs");
    const std::size_t before = readInputLog().size();
    if (!showToolbarAfresh()) return false;
    if (!clickOn(byTooltip(QStringLiteral("Settings")))) return false;
    if (!waitFor([&] { return visible("pair-approve") != nullptr; }, kStepWithin)) {
      return failed("the toolbar's gear did not open the settings page");
    }
    if (!waitFor([&] { return grabs.seen().find('e') != std::string::npos; }, kStepWithin)) {
      return failed("the keyboard tap kept the keyboard while the settings page was open");
    }
    dump("settings-page");
    if (!clickOn(visible("pair-approve"))) return false;
    QLineEdit* code = nullptr;
    if (!waitFor([&] { return (code = qobject_cast<QLineEdit*>(visible("pair-approve-code"))) && code->hasFocus(); },
                 kStepWithin)) {
      return failed("the approval dialog did not open with its code field focused");
    }
    const QString typed = QStringLiteral("abcd12");
    if (!xdotool({"key", "--delay", "20", "a", "b", "c", "d", "1", "2"})) return false;
    const bool shown = waitFor([&] { return (code = qobject_cast<QLineEdit*>(visible("pair-approve-code"))) &&
                                            code->text() == typed; },
                               kStepWithin);
    dump("approval-code-typed");
    if (!shown) {
      return failed("the code field shows \"" + (code ? code->text() : QStringLiteral("nothing")).toStdString() +
                    "\", not the code typed");
    }
    if (!xdotool({"key", "Escape"})) return false;
    if (!waitFor([&] { return visible("pair-approve-dialog") == nullptr; }, kStepWithin)) {
      return failed("Escape did not close the approval dialog");
    }
    dump("approval-closed");
    if (!clickOn(visible("settings-back"))) return false;
    if (!waitFor([&] { return visible("remote-screen") != nullptr && !visible("pair-approve"); }, kStepWithin)) {
      return failed("the settings page's back button did not return to the session");
    }
    const std::size_t givenBackAt = grabs.seen().rfind('e');
    if (!waitFor([&] { return grabs.seen().find('t', givenBackAt) != std::string::npos; }, kStepWithin)) {
      return failed("the keyboard tap did not take the keyboard again back in the session");
    }
    if (const auto got = keyEventsSince(before); !got.empty()) {
      std::string seen;
      for (const auto& k : got) seen += (seen.empty() ? "" : ", ") + k;
      return failed("keys typed on the settings page reached the host: " + seen);
    }
    const std::size_t back = readInputLog().size();
    if (!xdotool({"key", "k"})) return false;
    const std::vector<std::string> wanted = {"25 down", "25 up"};
    waitFor([&] { return keyEventsSince(back).size() >= wanted.size(); }, kStepWithin);
    pump(200ms);
    if (const auto got = keyEventsSince(back); got != wanted) {
      std::string seen;
      for (const auto& k : got) seen += (seen.empty() ? "" : ", ") + k;
      return failed("back in the session a key typed reached the host as: " + (seen.empty() ? "nothing" : seen));
    }
    dump("settings-closed");
    say("the code typed on the settings page stayed in its field; back in the session keys reach the host");
    return true;
  }

  // The key events the host received from line `from` of the input log on:
  // "1e down", and " on <channel>" when not on the control channel.
  std::vector<std::string> keyEventsSince(std::size_t from, const QString& host = kLanHost) const {
    std::vector<std::string> got;
    const auto log = readInputLog();
    for (std::size_t i = from; i < log.size(); ++i) {
      const auto& r = log[i];
      if (r.host != host.toStdString() || r.what != "key" || r.fields.size() < 2) continue;
      got.push_back(r.fields[0] + " " + r.fields[1] + (r.channel == "ctrl" ? "" : " on " + r.channel));
    }
    return got;
  }

  bool waitForKey(std::size_t from, const std::string& wanted) {
    return waitFor(
        [&] {
          const auto got = keyEventsSince(from);
          return std::find(got.begin(), got.end(), wanted) != got.end();
        },
        kStepWithin);
  }

  bool toolbar() {
    if (!showToolbarAfresh()) return false;
    // Each button is found by the tooltip it shows.
    const std::vector<QString> tips = {QStringLiteral("클립보드를 호스트로 보내기"), QStringLiteral("Settings"),
                                       QStringLiteral("연결 해제"), QStringLiteral("연결 통계"),
                                       QStringLiteral("숨기기")};
    std::string found;
    for (const auto& tip : tips) {
      QWidget* b = byTooltip(tip);
      if (!b) return failed("no toolbar button shows the tooltip \"" + tip.toStdString() + "\"");
      found += " \"" + tip.toStdString() + "\"";
    }
    if (!byTooltip(QStringLiteral("전체 화면")) && !byTooltip(QStringLiteral("전체 화면 끝내기"))) {
      return failed("no full-screen button in the toolbar");
    }
    say("toolbar buttons found by their tooltips:" + found + " and the full-screen switch");
    dump("toolbar");
    if (!visible("connection-stats")) {
      if (!clickOn(byTooltip(QStringLiteral("연결 통계")))) return false;
      if (!waitFor([&] { return visible("connection-stats") != nullptr; }, kStepWithin)) {
        return failed("the statistics button did not show the statistics");
      }
    }
    dump("statistics");
    if (!inputToPictureShown()) return false;
    if (!showToolbarAfresh()) return false;
    if (!clickOn(byTooltip(QStringLiteral("연결 해제")))) return false;
    if (!waitFor([&] { return !visible("viewer-screen") && tile(kLanHost); }, kStepWithin)) {
      return failed("the disconnect button did not return to the device list");
    }
    say("disconnected with the toolbar's button");
    dump("disconnected");
    return true;
  }

  // Keys typed while the statistics show: the host marks the frame that
  // follows each with the latency marker, and the statistics line gives the
  // time from input to picture instead of "no recent input". The line covers
  // the last seconds only, so a key goes out every half second until it
  // shows.
  bool inputToPictureShown() {
    static const QRegularExpression figure(QStringLiteral("입력→화면 [0-9]+ ms"));
    QString seen;
    const auto shown = [&] {
      QWidget* text = visible("connection-stats-text");
      seen = text ? text->accessibleName() : QString();
      return figure.match(seen).hasMatch();
    };
    say("typing while the statistics show");
    const auto deadline = Clock::now() + kStepWithin;
    do {
      if (Clock::now() > deadline) {
        return failed("the statistics never showed the time from input to picture (shown: " +
                      seen.simplified().toStdString() + ")");
      }
      if (!xdotool({"key", "x"})) return false;
    } while (!waitFor(shown, 500ms));
    say("statistics: " + seen.simplified().toStdString());
    dump("statistics-input-to-picture");
    return true;
  }

  // Over the picture the local pointer is hidden and the host's is drawn.
  // Once the session is lost for good (the development stack, host and
  // coordinator, goes away), the error screen shows the normal pointer, over
  // its retry button too, and no shape of the host.
  bool pointerOverTheErrorScreen() {
    QWidget* capture = screen_->findChild<QWidget*>(QStringLiteral("remote-mouse-capture"));
    if (!capture) return failed("the remote screen has no pointer capture");
    std::optional<int> seen;
    const auto pointerShows = [&](bool shown) {
      seen = lumaphore::whole_app::x_pointer_visible_pixels();
      return seen && (*seen > 0) == shown;
    };
    const auto pixels = [&] { return seen ? std::to_string(*seen) + " visible pixels" : std::string("unknown"); };
    if (!pointAt(capture)) return false;
    if (!waitFor([&] { return pointerShows(false); }, kStepWithin)) {
      return failed("the X pointer over the picture is not hidden (" + pixels() + ")");
    }
    if (!visible("host-cursor")) return failed("the host's pointer layer is not over the picture");
    dump("pointer-over-picture");
    say("over the picture the X pointer is hidden and the host's pointer layer shown");

    const int stack = std::atoi(env("LUMAPHORE_DRIVE_STACK_PID").c_str());
    if (stack <= 0) return failed("LUMAPHORE_DRIVE_STACK_PID names no development stack");
    say("the development stack goes away: the session is lost");
    if (::kill(stack, SIGINT) != 0) return failed("the development stack could not be stopped");
    QWidget* retry = nullptr;
    if (!waitFor([&] { return (retry = enabled("video-retry")) != nullptr; }, kGivenUpWithin)) {
      return failed("no retry button after the session was lost");
    }
    dump("error-screen");
    QWidget* status = visible("video-status");
    for (QWidget* over : {retry, status}) {
      if (!over) return failed("the error screen is not shown");
      if (!pointAt(over)) return false;
      const std::string name = over->objectName().toStdString();
      if (!waitFor([&] { return pointerShows(true); }, kStepWithin)) {
        return failed("the X pointer over \"" + name + "\" is hidden (" + pixels() + ")");
      }
      if (visible("host-cursor")) return failed("the host's pointer is drawn over \"" + name + "\"");
      dump("pointer-over-" + name);
      say("over \"" + name + "\" the X pointer shows " + pixels() + " and no host pointer is drawn");
    }
    return true;
  }

  bool pointAt(QWidget* w) {
    const QPoint p = w->mapToGlobal(w->rect().center());
    const bool ok = xdotool({"mousemove", QString::number(p.x()), QString::number(p.y())});
    pump(100ms);
    return ok;
  }

  bool leaveFullScreen() {
    if (!window_->isFullScreen()) return true;
    if (!showToolbarAfresh()) return false;
    QWidget* button = byTooltip(QStringLiteral("전체 화면 끝내기"));
    if (!button) return failed("no button to leave full screen");
    if (!clickOn(button)) return false;
    if (!waitFor([&] { return !window_->isFullScreen(); }, kStepWithin)) {
      return failed("the full-screen button did not leave full screen");
    }
    return true;
  }

  // ---- what the user sees ----

  // The picture's box inside the remote screen: the host's frame shape,
  // as large as fits, centred.
  QRectF pictureBox() const {
    const double w = screen_->width(), h = screen_->height();
    double bw = w, bh = w * kHostHeight / kHostWidth;
    if (bh > h) {
      bh = h;
      bw = h * kHostWidth / kHostHeight;
    }
    return {std::round((w - bw) / 2), std::round((h - bh) / 2), std::round(bw), std::round(bh)};
  }

  std::vector<QWidget*> all(const char* key) const { return lumaphore::whole_app::all_shown(key); }
  QWidget* tile(const QString& name) const { return lumaphore::whole_app::shown_device_tile(name); }

  // ---- acting through the X server ----

  // Another program's window (xlogo) to take the focus from the viewer; it
  // closes when this goes.
  struct OtherWindow {
    QProcess process;
    QString id;
    ~OtherWindow() {
      process.kill();
      process.waitForFinished(5000);
    }
  };
  std::unique_ptr<OtherWindow> otherWindow() {
    auto other = std::make_unique<OtherWindow>();
    other->process.setProcessChannelMode(QProcess::ForwardedChannels);
    other->process.start("xlogo", {"-geometry", "300x200+40+40"});
    if (!other->process.waitForStarted(10000)) {
      failed("xlogo did not start");
      return nullptr;
    }
    other->id =
        output("xdotool", {"search", "--sync", "--onlyvisible", "--class", "xlogo"}).trimmed().section('\n', 0, 0);
    if (other->id.isEmpty()) {
      failed("no window of xlogo");
      return nullptr;
    }
    return other;
  }

  QWidget* window_ = nullptr;
  QWidget* screen_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) { return lumaphore::whole_app::run_x_driven<XDriver>(argc, argv); }
