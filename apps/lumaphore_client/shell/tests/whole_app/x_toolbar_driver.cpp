// The viewer's toolbar on a real X server, driven only through the server
// with xdotool as a user's mouse is (see x_driver.cpp for the program's
// start under the driver): the program's own start under Qt's X11 platform
// against the development stack, whose hosts each session makes afresh (so
// each host starts in English).
//
// Steps: sign in by pairing code; a first session in which a click on the
// input-method control toggles the host to Korean ("한" shown once the host
// has answered); a second session, whose control must show "A" from its
// start, in which the pointer rests on the disconnect button before the
// first picture arrives, stays on it (the button does not move), and a click
// there, without moving, disconnects; a third session, again from "A", whose
// clicks on the control toggle the host to Korean, back to English and to
// Korean again, each shown as the host answers, with no toolbar button
// moving. Each click must reach the host as a toggle (the development
// stack's input log, LUMAPHORE_DRIVE_INPUT_LOG), the command the host also
// hands on to a guest's 한/영 key. Window dumps of each step go to
// LUMAPHORE_DRIVE_DUMPS. Every wait is bounded; the program
// ends by itself with 0 when every step passed.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drive_steps.hpp"
#include "widgets_shown.hpp"
#include "x_driven_main.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kStartWithin = 30s;
constexpr auto kSignInWithin = 60s;
constexpr auto kPictureWithin = 60s;
constexpr auto kStepWithin = 20s;
// Sessions tried for the moment before the first picture: one whose picture
// came before the pointer was on the button says nothing and is tried again.
constexpr int kPictureRaceTries = 4;

const QString kHost = QStringLiteral("Studio desktop");
const QString kDisconnectTip = QStringLiteral("연결 해제");

// The input-method commands the host received after line `from` of the
// input log ("toggle", "set korean", ...), and the log's length.
struct ImeCommandsSeen {
  std::vector<std::string> commands;
  std::size_t lines = 0;
};

ImeCommandsSeen imeCommandsSince(std::size_t from) {
  ImeCommandsSeen out;
  std::ifstream log(lumaphore::whole_app::env("LUMAPHORE_DRIVE_INPUT_LOG"));
  const std::string kind = "\time\t";
  std::string line;
  while (std::getline(log, line)) {
    if (out.lines++ < from) continue;
    const auto at = line.find(kind);
    if (at == std::string::npos) continue;
    std::string command = line.substr(at + kind.size());
    for (char& c : command) c = c == '\t' ? ' ' : c;
    out.commands.push_back(command);
  }
  return out;
}

std::string text(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

class XToolbarDriver : lumaphore::whole_app::XSteps {
 public:
  int run() {
    const bool ok = signIn() && firstSessionLeftInKorean() && restOnDisconnectAsThePictureArrives() &&
                    eachClickTogglesTheHost();
    if (!ok) {
      dump("failed");
      return 1;
    }
    say("every step passed");
    return 0;
  }

 private:
  // ---- steps ----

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

  bool firstSessionLeftInKorean() {
    say("first session: the input method toggled to Korean");
    if (!connect() || !waitForPicture()) return false;
    if (!showsLayout("A", "at the first session's start")) return false;
    if (!clickTheInputMethodControl("한")) return false;
    dump("first-session-korean");
    return disconnectWithTheButton();
  }

  // The pointer is put on the disconnect button while the viewer waits for
  // the first picture and left there; once the picture is shown the button
  // must be where it was, under the pointer, and a click there disconnects.
  bool restOnDisconnectAsThePictureArrives() {
    for (int attempt = 1; attempt <= kPictureRaceTries; ++attempt) {
      say("second session (try " + std::to_string(attempt) + "): the pointer on the disconnect button before the picture");
      if (!connect()) return false;
      if (!showsLayout("A", "at the next session's start, before its picture")) return false;
      QWidget* button = byTooltip(kDisconnectTip);
      if (!button) return failed("no disconnect button while the picture is awaited");
      const QRect before(button->mapToGlobal(QPoint(0, 0)), button->size());
      const QPoint rest = before.center();
      if (!xdotool({"mousemove", QString::number(rest.x()), QString::number(rest.y())})) return false;
      if (!visible("video-status")) {
        say("the picture came before the pointer was on the button; again");
        if (!disconnectWithTheButton()) return false;
        continue;
      }
      dump("pointer-on-disconnect-before-picture");
      if (!waitForPicture()) return false;
      // The toolbar hides 4 s after it was shown: on a slow start the
      // picture may come after that; then it is brought back to compare.
      bool stayed = visible("viewer-toolbar") != nullptr;
      if (!showToolbar()) return false;
      button = byTooltip(kDisconnectTip);
      if (!button) return failed("no disconnect button once the picture is shown");
      const QRect after(button->mapToGlobal(QPoint(0, 0)), button->size());
      // Looked at before the dump: on a loaded machine the dump can take
      // longer than the toolbar shows.
      QWidget* under = QApplication::widgetAt(rest);
      dump("pointer-on-disconnect-after-picture");
      if (after != before) {
        return failed("the disconnect button moved when the first picture arrived: " + text(before) + " -> " +
                      text(after));
      }
      if (under != button) {
        return failed("under the pointer left on the disconnect button is now \"" +
                      (under ? under->toolTip() : QStringLiteral("nothing")).toStdString() + "\"");
      }
      say("the disconnect button stayed at " + text(after) + " as the picture arrived");
      // Hidden again meanwhile: brought back, the pointer went to the menu button.
      if (!visible("viewer-toolbar")) {
        if (!showToolbar()) return false;
        stayed = false;
      }
      // Where the pointer rests, without moving it (unless it went to the
      // menu button to bring the toolbar back).
      const bool clicked = stayed ? xdotool({"click", "1"})
                                  : xdotool({"mousemove", QString::number(rest.x()), QString::number(rest.y()),
                                             "click", "1"});
      if (!clicked) return false;
      if (!waitFor([&] { return !visible("viewer-screen") && tile(); }, kStepWithin)) {
        return failed("a click on the pointer's resting place did not disconnect");
      }
      say("the click where the pointer rested disconnected");
      return true;
    }
    return failed("in " + std::to_string(kPictureRaceTries) + " sessions the picture always came before the pointer");
  }

  bool eachClickTogglesTheHost() {
    say("third session: each click toggles the host, the control shows its answer");
    if (!connect() || !waitForPicture()) return false;
    if (!showsLayout("A", "at the third session's start")) return false;
    for (const char* wanted : {"한", "A", "한"}) {
      if (!clickTheInputMethodControl(wanted)) return false;
    }
    dump("third-session-korean");
    return disconnectWithTheButton();
  }

  // ---- pieces ----

  bool connect() {
    if (!clickOn(tile())) return false;
    if (!waitFor([&] { return visible("viewer-toolbar") != nullptr; }, kStepWithin)) {
      return failed("no viewer toolbar after the connect");
    }
    return true;
  }

  bool waitForPicture() {
    if (!waitFor([&] { return visible("remote-screen") != nullptr && !visible("video-status"); }, kPictureWithin)) {
      return failed("no picture of " + kHost.toStdString());
    }
    return true;
  }

  bool disconnectWithTheButton() {
    if (!showToolbarAfresh()) return false;
    if (!clickOn(byTooltip(kDisconnectTip))) return false;
    if (!waitFor([&] { return !visible("viewer-screen") && tile(); }, kStepWithin)) {
      return failed("the disconnect button did not return to the device list");
    }
    return true;
  }

  // A click on the input-method control, then the glyph `wanted` once the
  // host has answered: the host's state, shown, with no toolbar button
  // moved meanwhile (unless the toolbar hid before the answer: shown again,
  // it is laid out afresh).
  bool clickTheInputMethodControl(const char* wanted) {
    if (!showToolbarAfresh()) return false;
    QWidget* control = visible("ime-toolbar");
    if (!control) return failed("no input-method control in the toolbar");
    const auto before = buttonPlaces();
    const std::size_t logged = imeCommandsSince(0).lines;
    if (!clickOn(control)) return false;
    bool hid = false;
    const auto answered = [&] {
      hid = hid || !visible("viewer-toolbar");
      return shownGlyph() == QString::fromUtf8(wanted);
    };
    if (!waitFor(answered, kStepWithin)) {
      return failed(std::string("a click on the input-method control left it showing \"") + glyph().toStdString() +
                    "\", not \"" + wanted + "\"");
    }
    const auto after = buttonPlaces();
    if (!hid && after != before) {
      return failed(std::string("toolbar buttons moved when the control showed ") + wanted + ":" + moves(before, after));
    }
    // The host answered, so it has the command: one toggle, not a layout set.
    const auto sent = imeCommandsSince(logged).commands;
    if (sent != std::vector<std::string>{"toggle"}) {
      std::string seen;
      for (const auto& c : sent) seen += (seen.empty() ? "" : ", ") + c;
      return failed("a click on the input-method control sent \"" + seen + "\" to the host, not one toggle");
    }
    say(std::string("a click on the input-method control: the host answered, \"") + wanted + "\" shown");
    return true;
  }

  bool showsLayout(const char* wanted, const std::string& when) {
    if (shownGlyph() != QString::fromUtf8(wanted)) {
      return failed("the input-method control shows \"" + glyph().toStdString() + "\" " + when + ", not \"" + wanted +
                    "\"");
    }
    return true;
  }

  // The glyph, the toolbar brought back first where it has hidden.
  QString shownGlyph() {
    if (!visible("viewer-toolbar")) (void)showToolbar();
    return glyph();
  }

  QString glyph() const {
    QWidget* control = visible("ime-toolbar");
    auto* label = control ? control->findChild<QLabel*>(QStringLiteral("ime-glyph")) : nullptr;
    return label ? label->text() : QString();
  }

  // Where two sets of button places differ, by tooltip.
  static std::string moves(const std::map<QString, QRect>& before, const std::map<QString, QRect>& after) {
    std::string out;
    const auto place = [](const std::map<QString, QRect>& places, const QString& tip) {
      const auto it = places.find(tip);
      return it == places.end() ? std::string("none") : text(it->second);
    };
    std::map<QString, QRect> all = before;
    all.insert(after.begin(), after.end());
    for (const auto& [tip, unused] : all) {
      if (place(before, tip) != place(after, tip)) {
        out += " \"" + tip.toStdString() + "\" " + place(before, tip) + " -> " + place(after, tip);
      }
    }
    return out;
  }

  // Every shown toolbar button's place on the screen, by tooltip.
  std::map<QString, QRect> buttonPlaces() const {
    std::map<QString, QRect> out;
    QWidget* bar = visible("viewer-toolbar");
    if (!bar) return out;
    for (auto* b : bar->findChildren<QAbstractButton*>()) {
      if (b->isVisible()) out[b->toolTip()] = QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
    }
    return out;
  }

  QWidget* tile() const { return lumaphore::whole_app::shown_device_tile(kHost); }

  QWidget* window_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) { return lumaphore::whole_app::run_x_driven<XToolbarDriver>(argc, argv); }
