// The whole application driven as a user would drive it: the program's own
// start (run_shell, the real shell, user interface and engine), with a
// driver that, once the window is up, clicks the widgets by their keys,
// types, grabs the window's pictures and checks what the user would see.
// It runs against the development stack (started by whole_app_test.sh).
//
//   LUMAPHORE_DRIVE=pairing  sign in by pairing code, list the test hosts,
//                            connect over the local network (moving picture,
//                            a key reaching the host, the route in the
//                            statistics), disconnect, connect through the
//                            relay, disconnect, sign out
//   LUMAPHORE_DRIVE=web      sign in with the web sign-in (the browser is
//                            $BROWSER), see the test hosts, connect, and
//                            close the window while the picture streams
//   LUMAPHORE_DRIVE=stream   sign in by pairing code, connect over the local
//                            network and measure the program while the
//                            picture streams full screen, drawn at the
//                            screen's size (bench/whole_app_stream.sh):
//                            LUMAPHORE_DRIVE_SECONDS long (default 20),
//                            checked against LUMAPHORE_DRIVE_SIZE (WxH) and
//                            LUMAPHORE_DRIVE_FPS when they are set; then
//                            LUMAPHORE_DRIVE_SWITCHES host switches (default
//                            none), each watched for the longest time
//                            between two pictures shown
//
// LUMAPHORE_DRIVE_STACK_LOG names the development stack's log, where the
// host reports the keys it received. Every wait is bounded; the program
// ends by itself with 0 when every step passed.

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSize>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumaphore/app/features/viewer/remote_screen.hpp"
#include "lumaphore/shell/ui_host.hpp"
#include "lumaphore/toolkit/screenshot.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/texture_view.hpp"
#include "shell_app.hpp"
#include "drive_steps.hpp"
#include "widgets_shown.hpp"
#include "static_tls.hpp"

#pragma weak lumaphore_ui_main

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a user would wait for each step at most.
constexpr auto kStartWithin = 30s;
constexpr auto kSignInWithin = 60s;
constexpr auto kPictureWithin = 60s;
constexpr auto kStepWithin = 20s;
// The viewer asks for full screen as it opens; the window manager grants it
// within this time, or the driver presses the full-screen button.
constexpr auto kFullScreenWithin = 3s;
// Pictures are compared for movement this far apart, until one differs
// from the first.
constexpr auto kMovementGap = 500ms;
constexpr auto kMovementWithin = 6s;
// The XKB key code of the K key (evdev 37 + 8), as an X server reports it.
constexpr quint32 kXkbKeyK = 45;
// While measuring, the pictures must arrive at this share of the asked rate
// at least: below it the host or the link, not the program, sets the pace.
constexpr double kRateShare = 0.9;
// Host switches after the measured window: at most this many, and the
// pictures watched this long after each switch's first one (the session
// switched away from ends meanwhile).
constexpr int kMaxSwitches = 20;
constexpr auto kSwitchWatch = 5s;

const QString kLanHost = QStringLiteral("Studio desktop");
const QString kRelayHost = QStringLiteral("Remote workstation");

using lumaphore::whole_app::env;

// The pictures reaching the remote screen's texture view while it streams:
// those handed to the window (the texture marked) and those the window
// painted (a paint of the view with a new picture since the one before; two
// pictures marked between two paints are one shown, one replaced).
class ShownPictures : public QObject {
 public:
  ShownPictures(lumaphore::toolkit::TextureRegistry& textures, lumaphore::toolkit::TextureView& view)
      : view_(&view), marks_(textures.listen(view.texture(), [this] {
          ++received_;
          fresh_ = true;
        })) {
    view.installEventFilter(this);
  }
  ~ShownPictures() override {
    if (view_) view_->removeEventFilter(this);
  }
  ShownPictures(const ShownPictures&) = delete;
  ShownPictures& operator=(const ShownPictures&) = delete;

  std::int64_t received() const { return received_; }
  std::int64_t shown() const { return shown_; }
  // The longest time between two pictures shown one after the other.
  Clock::duration longest_gap() const { return longest_gap_; }
  // False once the view went away (the screen was rebuilt).
  bool watching() const { return !view_.isNull(); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_.data() && event->type() == QEvent::Paint && fresh_) {
      const auto now = Clock::now();
      if (shown_ > 0) longest_gap_ = std::max(longest_gap_, now - last_shown_);
      last_shown_ = now;
      ++shown_;
      fresh_ = false;
    }
    return false;
  }

 private:
  QPointer<QWidget> view_;
  lumaphore::toolkit::Subscription marks_;
  std::int64_t received_ = 0;
  std::int64_t shown_ = 0;
  bool fresh_ = false;
  Clock::time_point last_shown_;
  Clock::duration longest_gap_{};
};

// Paint events of every widget, by key (or class where it has none): what
// the window draws again while the picture streams. Watches the whole
// application, so it runs only where asked (LUMAPHORE_DRIVE_COUNT_PAINTS).
class PaintCounter : public QObject {
 public:
  PaintCounter() { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  PaintCounter(const PaintCounter&) = delete;
  PaintCounter& operator=(const PaintCounter&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) {
      const QString key = watched->objectName();
      ++counts_[key.isEmpty() ? std::string(watched->metaObject()->className()) : key.toStdString()];
    }
    return false;
  }
  const std::map<std::string, std::int64_t>& counts() const { return counts_; }

 private:
  std::map<std::string, std::int64_t> counts_;
};

// The utime + stime fields (in clock ticks) of a /proc stat line; -1 when
// the line does not parse. `name` receives what stands in parentheses.
long long stat_ticks(const std::string& line, std::string* name = nullptr) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return -1;
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  long long ticks = 0;
  // After the name: state (3rd field) ... utime (14th) and stime (15th).
  int index = 3;
  for (; index <= 15 && rest >> field; ++index) {
    if (index >= 14) ticks += std::atoll(field.c_str());
  }
  return index == 16 ? ticks : -1;
}

// Processor time of the whole process (its ended threads included) and of
// each of its threads so far, in clock ticks, from /proc/self.
struct ThreadTimes {
  long long process = 0;
  std::map<std::string, std::pair<std::string, long long>> by_id;  // thread id -> (name, ticks)

  static ThreadTimes now() {
    ThreadTimes out;
    std::string line;
    if (std::ifstream stat("/proc/self/stat"); std::getline(stat, line)) out.process = std::max(0LL, stat_ticks(line));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream stat(entry.path() / "stat");
      std::string name;
      if (!std::getline(stat, line)) continue;
      const long long ticks = stat_ticks(line, &name);
      if (ticks >= 0) out.by_id[entry.path().filename().string()] = {name, ticks};
    }
    return out;
  }
};

// The machine's processor ticks (busy, all) from /proc/stat.
std::pair<long long, long long> machine_ticks() {
  std::ifstream stat("/proc/stat");
  std::string name;
  stat >> name;
  long long all = 0, idle = 0, value = 0;
  for (int i = 0; i < 10 && stat >> value; ++i) {
    all += value;
    if (i == 3 || i == 4) idle += value;  // idle, iowait
  }
  return {all - idle, all};
}

double load_average() {
  std::ifstream load("/proc/loadavg");
  double one = 0;
  load >> one;
  return one;
}

class Driver : lumaphore::whole_app::Steps {
 public:
  explicit Driver(lumaphore::shell::UiHost* host) : Steps("drive", 50ms), host_(host) {}

  int run() {
    const std::string scenario = env("LUMAPHORE_DRIVE");
    bool ok = false;
    if (scenario == "pairing") {
      ok = signInByPairingCode() && seeHosts() && session(kLanHost, true) && session(kRelayHost, false) && signOut();
    } else if (scenario == "web") {
      ok = signInOnTheWeb() && seeHosts() && closeDuringSession(kLanHost);
    } else if (scenario == "stream") {
      ok = signInByPairingCode() && seeHosts() && measureStreaming(kLanHost);
    } else {
      failed("LUMAPHORE_DRIVE must be pairing, web or stream");
      return 1;
    }
    if (!ok) return 1;
#ifdef LUMAPHORE_SANITIZED
    // By now the engine, the media stack and the toolkit's plugins are loaded.
    if (const auto late = lumaphore::test::libraries_with_run_time_tls(); !late.empty()) {
      std::string names;
      for (const auto& library : late) names += " " + library;
      failed("thread-local blocks allocated at run time:" + names);
      return 1;
    }
#endif
    say("every step passed");
    return 0;
  }

 private:
  // ---- steps ----

  bool signInByPairingCode() {
    say("waiting for the sign-in screen");
    QWidget* pair = nullptr;
    if (!waitFor([&] { return (pair = enabled("pair-sign-in")) != nullptr; }, kStartWithin)) {
      return failed("no enabled \"pair-sign-in\" button");
    }
    click(pair);
    QLabel* code = nullptr;
    if (!waitFor([&] { return (code = label("pair-code")) != nullptr && !code->text().isEmpty(); }, kStepWithin)) {
      return failed("the pairing dialog showed no code");
    }
    say("pairing code shown: " + code->text().toStdString() + "; waiting for its approval");
    return true;
  }

  bool signInOnTheWeb() {
    say("waiting for the sign-in screen");
    QWidget* google = nullptr;
    if (!waitFor([&] { return (google = enabled("google-sign-in")) != nullptr; }, kStartWithin)) {
      return failed("no enabled \"google-sign-in\" button");
    }
    click(google);
    say("web sign-in started; the browser hands the callback back");
    return true;
  }

  bool seeHosts() {
    if (!waitFor([&] { return tile(kLanHost) && tile(kRelayHost); }, kSignInWithin)) {
      return failed("the device list did not show both test hosts (shown: " + shownHosts() + ")");
    }
    say("device list shows: " + shownHosts());
    return true;
  }

  // Connects to `host`, checks the picture moves, and disconnects; on the
  // local network also a key and the route.
  bool session(const QString& host, bool lan) {
    QWidget* screen = connectTo(host);
    if (!screen || !pictureMoves(*screen)) return false;
    if (lan) {
      if (!typeKey()) return false;
      if (!routeShown("같은 네트워크")) return false;
    }
    return disconnect();
  }

  bool pictureMoves(QWidget& screen) {
    const auto first = samples(screen);
    int changed = 0;
    const auto deadline = Clock::now() + kMovementWithin;
    while (changed == 0 && Clock::now() < deadline) {
      pump(kMovementGap);
      const auto next = samples(screen);
      for (std::size_t i = 0; i < first.size(); ++i) changed += first[i] != next[i] ? 1 : 0;
    }
    if (changed == 0) return failed("the host's picture did not change in 6 s");
    say("the picture moves: " + std::to_string(changed) + " of " + std::to_string(first.size()) +
        " sampled pixels changed");
    return true;
  }

  bool typeKey() {
    QWidget* window = host_->content->window();
    window->activateWindow();
    pump(100ms);
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : visible("viewer-screen");
    if (!target) return failed("nothing to type into");
    say("typing K");
    QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, kXkbKeyK, 'k', 0, QStringLiteral("k"));
    QApplication::sendEvent(target, &press);
    pump(30ms);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_K, Qt::NoModifier, kXkbKeyK, 'k', 0, QStringLiteral("k"));
    QApplication::sendEvent(target, &release);
    const std::string wanted = kLanHost.toStdString() + ": key K";
    if (!waitFor([&] { return stackLogHas(wanted); }, kStepWithin)) {
      return failed("the host did not report the key (\"" + wanted + "\" not in the stack's log)");
    }
    say("the host received K");
    return true;
  }

  bool routeShown(const char* route) {
    if (!visible("viewer-toolbar")) {
      QWidget* menu = visible("viewer-menu-button");
      if (!menu) return failed("neither the toolbar nor the menu button is shown");
      click(menu);
      if (!waitFor([&] { return visible("viewer-toolbar") != nullptr; }, kStepWithin)) {
        return failed("the menu button did not bring the toolbar back");
      }
    }
    if (!visible("connection-stats")) {
      QWidget* toggle = visible("toggle-connection-stats");
      if (!toggle) return failed("no statistics switch in the toolbar");
      click(toggle);
    }
    const QString wanted = QString::fromUtf8(route);
    QString seen;
    if (!waitFor(
            [&] {
              QWidget* stats = visible("connection-stats");
              seen = stats ? allText(*stats) : QString();
              return seen.contains(wanted);
            },
            kStepWithin)) {
      return failed("the statistics never showed the route \"" + wanted.toStdString() + "\" (shown: " +
                    seen.toStdString() + ")");
    }
    say("statistics: " + seen.simplified().toStdString());
    return true;
  }

  bool disconnect() {
    if (!visible("viewer-toolbar")) {
      if (QWidget* menu = visible("viewer-menu-button")) click(menu);
      waitFor([&] { return visible("viewer-toolbar") != nullptr; }, kStepWithin);
    }
    QWidget* button = visible("disconnect");
    if (!button) return failed("no disconnect button in the viewer's toolbar");
    say("disconnecting");
    click(button);
    if (!waitFor([&] { return !visible("viewer-screen") && tile(kLanHost); }, kStepWithin)) {
      return failed("disconnecting did not return to the device list");
    }
    say("back on the device list");
    return true;
  }

  // The user closes the window while the host's picture streams: the
  // program ends (the script checks it ends cleanly).
  bool closeDuringSession(const QString& host) {
    if (!connectTo(host)) return false;
    say("closing the window");
    host_->content->window()->close();
    return true;
  }

  // Taps the host's tile and waits for its picture; the remote screen, or
  // null after a failure.
  QWidget* connectTo(const QString& host) {
    QWidget* t = tile(host);
    if (!t) {
      failed("no tile for " + host.toStdString());
      return nullptr;
    }
    say("connecting to " + host.toStdString());
    click(t);
    QWidget* screen = nullptr;
    if (!waitFor([&] { return (screen = visible("remote-screen")) != nullptr && pictureShown(*screen); },
                 kPictureWithin)) {
      failed("no picture of " + host.toStdString() + " (status: " + statusText() + ")");
      return nullptr;
    }
    say("picture shown");
    return screen;
  }

  // The benchmark's road: connects, checks the picture arrives at the asked
  // size and rate, and measures the whole program's processor time,
  // resident memory and the pictures it shows while the picture streams
  // for LUMAPHORE_DRIVE_SECONDS (default 20). Prints the figures on one
  // line starting "figures:" (key=value pairs), then per-thread shares.
  bool measureStreaming(const QString& host) {
    const auto clicked = Clock::now();
    QWidget* screen = connectTo(host);
    if (!screen) return false;
    const auto first_picture = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
    say("click to first picture: " + std::to_string(first_picture.count()) + " ms");
    if (!pictureMoves(*screen)) return false;
    auto* view = dynamic_cast<lumaphore::toolkit::TextureView*>(visible("texture-view"));
    if (view == nullptr || host_->textures == nullptr) return failed("no texture view on the remote screen");
    const QSize full = fullScreen(*view);
    const std::string wanted = env("LUMAPHORE_DRIVE_SECONDS");
    const int seconds = wanted.empty() ? 20 : std::clamp(std::atoi(wanted.c_str()), 1, 600);
    pump(2000ms);  // past the start
    ShownPictures pictures(*host_->textures, *view);
    std::unique_ptr<PaintCounter> paints;
    if (!env("LUMAPHORE_DRIVE_COUNT_PAINTS").empty()) paints = std::make_unique<PaintCounter>();
    const auto threads_before = ThreadTimes::now();
    const auto machine_before = machine_ticks();
    const double cpu_before = processSeconds();
    const auto wall_before = Clock::now();
    pump(std::chrono::seconds(seconds));
    const double cpu = processSeconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const auto machine_after = machine_ticks();
    const auto threads_after = ThreadTimes::now();
    const double load = load_average();
    if (!pictures.watching()) return failed("the remote screen's view was replaced while measuring");
    const auto source = host_->textures->source(view->texture());
    const auto frame = source ? source->copy_frame() : nullptr;
    if (!frame) return failed("the texture has no picture after streaming");

    const double received_fps = static_cast<double>(pictures.received()) / wall;
    const double shown_fps = static_cast<double>(pictures.shown()) / wall;
    const double cores = cpu / wall;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const long long machine_all = machine_after.second - machine_before.second;
    const double machine_busy =
        machine_all > 0 ? cpus * static_cast<double>(machine_after.first - machine_before.first) / machine_all : 0;
    // The stream's size, as the engine decoded it; the picture drawn may be
    // scaled to the view already.
    const auto stream = lumaphore::app::engineFrameSize();
    const int width = stream ? static_cast<int>(stream->width()) : 0;
    const int height = stream ? static_cast<int>(stream->height()) : 0;
    char line[512];
    const bool full_screen = coversScreen(*host_->content->window(), full);
    std::snprintf(line, sizeof line,
                  "figures: width=%d height=%d shown_width=%d shown_height=%d screen_width=%d screen_height=%d "
                  "full_screen=%d received_fps=%.1f shown_fps=%.1f cores=%.3f rss_mb=%.1f peak_rss_mb=%.1f "
                  "seconds=%.1f machine_busy_cores=%.1f cpus=%u load=%.2f",
                  width, height, frame->width(), frame->height(), full.width(), full.height(), full_screen ? 1 : 0,
                  received_fps, shown_fps, cores, statusKb("VmRSS:") / 1024.0, statusKb("VmHWM:") / 1024.0, wall,
                  machine_busy, cpus, load);
    say(line);
    sayThreads(threads_before, threads_after, cpu, wall);
    if (paints) {
      for (const auto& [key, count] : paints->counts()) {
        std::snprintf(line, sizeof line, "paints of %s: %.1f per second", key.c_str(), static_cast<double>(count) / wall);
        say(line);
      }
    }

    // The figures only count if the stream ran as asked.
    const std::string size = env("LUMAPHORE_DRIVE_SIZE");
    if (!size.empty()) {
      const std::string got = std::to_string(width) + "x" + std::to_string(height);
      if (got != size) return failed("the picture is " + got + ", not the asked " + size);
    }
    if (const QSize drawn(frame->width(), frame->height()); !full_screen || drawn != full) {
      return failed("the picture is drawn at " + sizeText(drawn) + (full_screen ? "" : " in a window") +
                    ", not full screen at " + sizeText(full));
    }
    const std::string fps = env("LUMAPHORE_DRIVE_FPS");
    if (!fps.empty()) {
      const double asked = std::atof(fps.c_str());
      if (received_fps < asked * kRateShare) {
        std::snprintf(line, sizeof line, "pictures arrived at %.1f fps, below %.0f%% of the asked %s", received_fps,
                      kRateShare * 100, fps.c_str());
        return failed(line);
      }
    }
    return switchHosts(host) && disconnect();
  }

  // Host switches as a user makes them (LUMAPHORE_DRIVE_SWITCHES, default
  // none): disconnect, at once connect to the other test host, and watch the
  // pictures shown for kSwitchWatch after its first one, while the session
  // switched away from ends. Prints one line "switch figures:" with the time
  // from each click to its first picture and the longest time between two
  // pictures shown after it, in ms.
  bool switchHosts(QString from) {
    const int switches = std::clamp(std::atoi(env("LUMAPHORE_DRIVE_SWITCHES").c_str()), 0, kMaxSwitches);
    if (switches == 0) return true;
    const auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::string first_pictures, gaps;
    Clock::duration longest{};
    for (int i = 0; i < switches; ++i) {
      const QString to = from == kLanHost ? kRelayHost : kLanHost;
      if (!disconnect()) return false;
      const auto clicked = Clock::now();
      if (!connectTo(to)) return false;
      const auto first_picture = Clock::now() - clicked;
      auto* view = dynamic_cast<lumaphore::toolkit::TextureView*>(visible("texture-view"));
      if (view == nullptr) return failed("no texture view on the remote screen");
      ShownPictures pictures(*host_->textures, *view);
      pump(kSwitchWatch);
      if (!pictures.watching()) return failed("the remote screen's view was replaced after a switch");
      if (pictures.shown() < 2) return failed("no pictures shown after switching to " + to.toStdString());
      longest = std::max(longest, pictures.longest_gap());
      first_pictures += (i == 0 ? "" : ",") + ms(first_picture);
      gaps += (i == 0 ? "" : ",") + ms(pictures.longest_gap());
      from = to;
    }
    say("switch figures: switches=" + std::to_string(switches) + " longest_gap_ms=" + ms(longest) +
        " gaps_ms=" + gaps + " first_picture_ms=" + first_pictures);
    return true;
  }

  // Full screen as the user has it: the viewer asks for it when it opens;
  // a window that is not full screen gets the toolbar's full-screen button.
  // Waits until the window fills the screen and the view's pictures come at
  // its size; returns the screen's size in device pixels (the caller checks
  // what was reached).
  QSize fullScreen(lumaphore::toolkit::TextureView& view) {
    QWidget* window = host_->content->window();
    const qreal ratio = window->devicePixelRatioF();
    const QSize screen = window->screen()->geometry().size() * ratio;
    const auto drawn = [&] {
      const auto source = host_->textures->source(view.texture());
      const auto frame = source ? source->copy_frame() : nullptr;
      return frame ? QSize(frame->width(), frame->height()) : QSize();
    };
    const auto filled = [&] {
      return coversScreen(*window, screen) && view.size() * ratio == screen && drawn() == screen;
    };
    if (!waitFor([&] { return window->isFullScreen(); }, kFullScreenWithin)) {
      if (!visible("viewer-toolbar")) {
        if (QWidget* menu = visible("viewer-menu-button")) click(menu);
      }
      if (QWidget* button = visible("toggle-full-screen")) {
        say("the window is not full screen: clicking the full-screen button");
        click(button);
      }
    }
    waitFor(filled, kStepWithin);
    say("full screen " + std::string(window->isFullScreen() ? "asked" : "not asked") + ": the window is " +
        sizeText(window->size() * ratio) + ", the picture " + sizeText(drawn()) + " on a " + sizeText(screen) +
        " screen");
    return screen;
  }

  // Full screen as the window manager gave it: the state alone is what the
  // program asked for (without a window manager the window keeps its size).
  static bool coversScreen(QWidget& window, QSize screen) {
    return window.isFullScreen() && window.size() * window.devicePixelRatioF() == screen;
  }

  static std::string sizeText(QSize size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
  }

  // Each thread's processor use over the window, threads of one name
  // together, the busiest first (under 1% of a core left out); "(ended)" is
  // what threads that ended during the window used.
  // `cpu` is the process's processor time over the window, in seconds.
  void sayThreads(const ThreadTimes& before, const ThreadTimes& after, double cpu, double wall) const {
    const long long process = after.process - before.process;
    if (process <= 0 || cpu <= 0) return;
    const double ticks_per_core = static_cast<double>(process) / cpu * wall;
    std::map<std::string, long long> by_name;
    long long live = 0;
    for (const auto& [id, entry] : after.by_id) {
      const auto was = before.by_id.find(id);
      const long long ticks = entry.second - (was == before.by_id.end() ? 0 : was->second.second);
      by_name[entry.first] += ticks;
      live += ticks;
    }
    if (process > live) by_name["(ended)"] += process - live;
    std::vector<std::pair<long long, std::string>> busiest;
    for (const auto& [name, ticks] : by_name) busiest.emplace_back(ticks, name);
    std::sort(busiest.rbegin(), busiest.rend());
    for (const auto& [ticks, name] : busiest) {
      const double cores = static_cast<double>(ticks) / ticks_per_core;
      if (cores < 0.01) break;
      char line[128];
      std::snprintf(line, sizeof line, "thread %-16s %.3f cores", name.c_str(), cores);
      say(line);
    }
  }

  // Processor time of the whole process (every thread) so far, in seconds.
  static double processSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

  // A "Name: N kB" line of /proc/self/status, in kB.
  static double statusKb(const char* name) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char row[256];
    double kb = 0;
    const std::size_t length = std::strlen(name);
    while (std::fgets(row, sizeof row, f)) {
      if (std::strncmp(row, name, length) == 0) kb = std::atof(row + length);
    }
    std::fclose(f);
    return kb;
  }

  bool signOut() {
    QWidget* button = nullptr;
    if (!waitFor([&] { return (button = enabled("sign-out")) != nullptr; }, kStepWithin)) {
      return failed("no sign-out button on the device list");
    }
    say("signing out");
    click(button);
    if (!waitFor([&] { return enabled("pair-sign-in") != nullptr; }, kStepWithin)) {
      return failed("signing out did not return to the sign-in screen");
    }
    say("signed out: the sign-in screen is shown");
    return true;
  }

  // ---- what the user sees ----

  std::vector<QWidget*> all(const char* key) const { return lumaphore::whole_app::all_shown(key); }
  QWidget* visible(const char* key) const { return lumaphore::whole_app::shown(key); }
  QWidget* enabled(const char* key) const { return lumaphore::whole_app::shown_enabled(key); }
  QLabel* label(const char* key) const { return qobject_cast<QLabel*>(visible(key)); }

  QWidget* tile(const QString& name) const { return lumaphore::whole_app::shown_device_tile(name); }
  std::string shownHosts() const {
    std::string out;
    for (QWidget* t : all("device-tile")) {
      auto* n = t->findChild<QLabel*>(QStringLiteral("device-name"));
      if (!out.empty()) out += ", ";
      out += n ? n->text().toStdString() : "?";
    }
    return out.empty() ? "none" : out;
  }
  std::string statusText() const {
    QWidget* status = visible("video-status");
    return status ? allText(*status).simplified().toStdString() : "none";
  }
  // A label's text, or the accessible name of a widget that paints its own
  // text (the statistics' figures).
  static QString shownText(QWidget& w) {
    if (auto* l = qobject_cast<QLabel*>(&w)) return l->text();
    if (qobject_cast<QAbstractButton*>(&w)) return {};
    return w.accessibleName();
  }
  static QString allText(QWidget& w) {
    QString out = shownText(w);
    for (auto* child : w.findChildren<QWidget*>()) {
      const QString text = shownText(*child);
      if (text.isEmpty()) continue;
      if (!out.isEmpty()) out += '\n';
      out += text;
    }
    return out;
  }

  // Pixels at a grid of points inside the remote screen.
  static std::vector<QRgb> samples(QWidget& screen) {
    const QImage picture = lumaphore::toolkit::grab_widget(screen);
    std::vector<QRgb> out;
    for (int gy = 1; gy < 36; ++gy) {
      for (int gx = 1; gx < 64; ++gx) {
        out.push_back(picture.pixel(picture.width() * gx / 64, picture.height() * gy / 36));
      }
    }
    return out;
  }
  bool pictureShown(QWidget& screen) const {
    if (visible("video-status")) return false;
    const auto s = samples(screen);
    return std::set<QRgb>(s.begin(), s.end()).size() >= 4;
  }

  bool stackLogHas(const std::string& text) const {
    std::ifstream log(env("LUMAPHORE_DRIVE_STACK_LOG"));
    std::string line;
    while (std::getline(log, line)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // ---- acting and waiting ----

  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    pump(50ms);
  }
  bool failed(const std::string& why) const {
    say("FAIL: " + why);
    std::string shown;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible()) continue;
      for (QWidget* w : top->findChildren<QWidget*>()) {
        if (w->isVisible() && !w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_"))) {
          shown += ' ';
          shown += w->objectName().toStdString();
        }
      }
      const std::string dump = env("LUMAPHORE_DRIVE_FAILURE_PNG");
      if (!dump.empty()) (void)lumaphore::toolkit::save_widget_png(*top, dump);
    }
    say("shown widgets:" + shown);
    return false;
  }

  lumaphore::shell::UiHost* host_;
};

// The program's user-interface entry, with the driver behind it.
void driven_entry(lumaphore::shell::UiHost* host) {
  if (lumaphore_ui_main == nullptr) {
    std::fprintf(stderr, "[drive] the user interface is not linked\n");
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
    return;
  }
  lumaphore_ui_main(host);
  QTimer::singleShot(0, [host] {
    Driver driver(host);
    const int status = driver.run();
    QCoreApplication::exit(status);
  });
}

}  // namespace

int main(int argc, char** argv) {
  lumaphore::shell::AppVersionInfo version{"0.0.0", "driven"};
  return lumaphore::shell::run_shell(argc, argv, &driven_entry, std::move(version));
}
