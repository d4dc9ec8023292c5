// Bursts of clicks on the picture right after connecting, on a real X
// server and driven only through it with xdotool as a user's mouse and
// keyboard are (see x_driver.cpp for the program's start under the driver).
//
// Steps: sign in by pairing code; then, LUMAPHORE_DRIVE_BURSTS times
// (default kDefaultBursts), connect to the host on the local network and, as
// soon as its picture shows, click kClicks times kClickGapMs apart on the
// picture while letters are typed at the same time; every press and release
// of both must reach the host, in order (the development stack's input log,
// LUMAPHORE_DRIVE_INPUT_LOG), then the session is ended with the toolbar's
// disconnect button. A fast second click is a double click for the window
// system and the toolkit. The test runs the development stack with its
// hosts' control channel opening a while after their picture has started
// (--ctrl-delay), so that the clicks and keys come before the viewer has a
// control session. Every wait is bounded; the program ends by itself with 0
// when every burst arrived whole.

#include <QApplication>
#include <QProcess>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "drive_steps.hpp"
#include "widgets_shown.hpp"
#include "x_driven_main.hpp"

namespace {

using namespace std::chrono_literals;
using lumaphore::whole_app::env;

constexpr auto kStartWithin = 30s;
constexpr auto kSignInWithin = 60s;
constexpr auto kPictureWithin = 60s;
constexpr auto kStepWithin = 20s;
constexpr int kDefaultBursts = 20;
constexpr int kMaxBursts = 200;
constexpr int kClicks = 37;
constexpr int kClickGapMs = 5;
// Letters typed during each burst, with their set-1 scan codes.
struct Letter {
  const char* keysym;
  const char* scan;
};
constexpr Letter kLetters[] = {{"q", "10"}, {"w", "11"}, {"e", "12"}, {"r", "13"}, {"t", "14"},
                               {"y", "15"}, {"u", "16"}, {"i", "17"}, {"o", "18"}, {"p", "19"},
                               {"a", "1e"}, {"s", "1f"}, {"d", "20"}, {"f", "21"}, {"g", "22"},
                               {"h", "23"}, {"j", "24"}, {"k", "25"}, {"l", "26"}, {"z", "2c"}};

const QString kHost = QStringLiteral("Studio desktop");

// What the host received from line `from` of the input log on: its mouse
// buttons ("down left", ...) and its keys ("10 down", ...), each in
// arrival order, and the log's length.
struct Received {
  std::vector<std::string> buttons;
  std::vector<std::string> keys;
  std::size_t lines = 0;
};

Received receivedSince(std::size_t from) {
  Received out;
  std::ifstream log(env("LUMAPHORE_DRIVE_INPUT_LOG"));
  std::string line;
  while (std::getline(log, line)) {
    if (out.lines++ < from) continue;
    std::vector<std::string> parts;
    std::stringstream split(line);
    std::string part;
    while (std::getline(split, part, '\t')) parts.push_back(part);
    // host, channel, "mouse", kind, x, y, button, ... or host, channel, "key", scan, direction, ...
    if (parts.size() < 5 || parts[0] != kHost.toStdString()) continue;
    if (parts[2] == "mouse" && parts.size() >= 7 && (parts[3] == "down" || parts[3] == "up")) {
      out.buttons.push_back(parts[3] + " " + parts[6]);
    } else if (parts[2] == "key") {
      out.keys.push_back(parts[3] + " " + parts[4]);
    }
  }
  return out;
}

class XClickBurstDriver : lumaphore::whole_app::XSteps {
 public:
  int run() {
    const std::string asked = env("LUMAPHORE_DRIVE_BURSTS");
    const int bursts = asked.empty() ? kDefaultBursts : std::clamp(std::atoi(asked.c_str()), 1, kMaxBursts);
    if (!signIn()) return fail();
    for (int i = 1; i <= bursts; ++i) {
      if (!burst(i)) return fail();
    }
    say("every press and release of " + std::to_string(bursts) + " bursts reached the host");
    say("every step passed");
    return 0;
  }

 private:
  int fail() {
    dump("failed");
    return 1;
  }

  bool signIn() {
    say("waiting for the sign-in screen");
    QWidget* pair = nullptr;
    if (!waitFor([&] { return (pair = enabled("pair-sign-in")) != nullptr; }, kStartWithin)) {
      return failed("no enabled \"pair-sign-in\" button");
    }
    window_ = pair->window();
    if (!xdotool({"windowfocus", "--sync", QString::number(window_->winId())})) return false;
    if (!clickOn(pair)) return false;
    if (!waitFor([&] { return tile() != nullptr; }, kSignInWithin)) {
      return failed("the device list did not show " + kHost.toStdString());
    }
    return true;
  }

  // Connect; at the first picture, the clicks and the letters at once.
  bool burst(int round) {
    const std::string name = "burst " + std::to_string(round);
    if (!clickOn(tile())) return false;
    QWidget* screen = nullptr;
    if (!waitFor([&] { return (screen = visible("remote-screen")) != nullptr && !visible("video-status"); },
                 kPictureWithin)) {
      return failed(name + ": no picture of " + kHost.toStdString());
    }
    QWidget* capture = screen->findChild<QWidget*>(QStringLiteral("remote-mouse-capture"));
    if (!capture) return failed("the remote screen has no pointer capture");
    // Below the toolbar, on the picture.
    const QPoint at = capture->mapToGlobal(QPoint(capture->width() / 2, capture->height() * 2 / 3));
    QWidget* under = QApplication::widgetAt(at);
    if (!under || (under != capture && !capture->isAncestorOf(under))) {
      return failed(name + ": the point clicked is not on the picture");
    }
    const std::size_t before = receivedSince(0).lines;
    QStringList typing = {"key", "--delay", QString::number(kClickGapMs)};
    for (const auto& letter : kLetters) typing << QString::fromLatin1(letter.keysym);
    QProcess typist;
    typist.setProcessChannelMode(QProcess::ForwardedChannels);
    typist.start("xdotool", typing);
    const bool started = typist.waitForStarted(10000);
    const bool clicked = xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "--repeat",
                                  QString::number(kClicks), "--delay", QString::number(kClickGapMs), "1"});
    const bool typed = started && waitFor([&] { return typist.state() == QProcess::NotRunning; }, kStepWithin) &&
                       typist.exitStatus() == QProcess::NormalExit && typist.exitCode() == 0;
    if (typist.state() != QProcess::NotRunning) {
      typist.kill();
      typist.waitForFinished(5000);
    }
    if (!clicked || !typed) return failed(name + ": xdotool did not click or type");
    std::vector<std::string> clicks, keys;
    for (int i = 0; i < kClicks; ++i) {
      clicks.emplace_back("down left");
      clicks.emplace_back("up left");
    }
    for (const auto& letter : kLetters) {
      keys.push_back(std::string(letter.scan) + " down");
      keys.push_back(std::string(letter.scan) + " up");
    }
    waitFor(
        [&] {
          const auto got = receivedSince(before);
          return got.buttons.size() >= clicks.size() && got.keys.size() >= keys.size();
        },
        kStepWithin);
    // An event sent twice would have come with the others.
    pump(200ms);
    const auto got = receivedSince(before);
    if (got.buttons != clicks) {
      const auto downs = std::count(got.buttons.begin(), got.buttons.end(), "down left");
      const auto ups = std::count(got.buttons.begin(), got.buttons.end(), "up left");
      std::size_t same = 0;
      while (same < got.buttons.size() && same < clicks.size() && got.buttons[same] == clicks[same]) ++same;
      return failed(name + ": of " + std::to_string(kClicks) + " clicks the host received " + std::to_string(downs) +
                    " presses and " + std::to_string(ups) + " releases (" + std::to_string(got.buttons.size()) +
                    " button events; the first difference at event " + std::to_string(same) + ")");
    }
    if (got.keys != keys) {
      std::string seen;
      for (const auto& k : got.keys) seen += (seen.empty() ? "" : ", ") + k;
      return failed(name + ": of the letters typed meanwhile the host received " + seen);
    }
    say(name + ": the host received every press and release of the clicks and the letters, in order");
    if (round == 1) dump("first-burst");
    return disconnect(name);
  }

  bool disconnect(const std::string& name) {
    if (!showToolbarAfresh()) return false;
    if (!clickOn(byTooltip(QStringLiteral("연결 해제")))) return false;
    if (!waitFor([&] { return !visible("viewer-screen") && tile(); }, kStepWithin)) {
      return failed(name + ": the disconnect button did not return to the device list");
    }
    return true;
  }

  QWidget* tile() const { return lumaphore::whole_app::shown_device_tile(kHost); }

  QWidget* window_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) { return lumaphore::whole_app::run_x_driven<XClickBurstDriver>(argc, argv); }
