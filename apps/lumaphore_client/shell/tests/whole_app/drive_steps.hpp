// What the whole-application drivers share: their settings from the
// environment, bounded waits that keep Qt's events flowing, a timed log of
// the steps and, for the drivers on a real X server, acting through the
// server with xdotool and dumping the screen as it shows it.
#pragma once

#include <QAbstractButton>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "widgets_shown.hpp"

namespace lumaphore::whole_app {

// A driver setting; empty when unset.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class Steps {
 public:
  using Clock = std::chrono::steady_clock;

 protected:
  // `tag` starts each log line; a wait looks again every `poll`.
  Steps(const char* tag, std::chrono::milliseconds poll) : tag_(tag), poll_(poll), started_(Clock::now()) {}

  static void pump(std::chrono::milliseconds d) { QTest::qWait(static_cast<int>(d.count())); }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pump(poll_);
    }
    return true;
  }

  void say(const std::string& line) const {
    const double t = std::chrono::duration<double>(Clock::now() - started_).count();
    std::fprintf(stderr, "[%s %6.1fs] %s\n", tag_, t, line.c_str());
  }

 private:
  const char* tag_;
  std::chrono::milliseconds poll_;
  Clock::time_point started_;
};

// Steps acted through the X server, as a user's mouse and keyboard are.
class XSteps : public Steps {
 protected:
  // What one act may take: a program's run, the toolbar coming back.
  static constexpr std::chrono::seconds kActWithin{20};

  XSteps() : Steps("xdrive", std::chrono::milliseconds(20)) {}

  bool failed(const std::string& why) const {
    say("FAIL: " + why);
    return false;
  }

  QWidget* visible(const char* key) const { return shown(key); }
  QWidget* enabled(const char* key) const { return shown_enabled(key); }

  // The viewer's toolbar button with this tooltip, while the toolbar shows.
  QWidget* byTooltip(const QString& tip) const {
    QWidget* bar = visible("viewer-toolbar");
    if (!bar) return nullptr;
    for (auto* b : bar->findChildren<QAbstractButton*>()) {
      if (b->isVisible() && b->toolTip() == tip) return b;
    }
    return nullptr;
  }

  // The viewer's toolbar, brought back with the menu button once hidden.
  bool showToolbar() {
    if (visible("viewer-toolbar")) return true;
    QWidget* menu = visible("viewer-menu-button");
    if (!menu) return failed("neither the toolbar nor the menu button is shown");
    if (!clickOn(menu)) return false;
    if (!waitFor([&] { return visible("viewer-toolbar") != nullptr; }, kActWithin)) {
      return failed("the menu button did not bring the toolbar back");
    }
    return true;
  }

  // The toolbar shown with its whole time before it hides again ahead (where
  // it shows, hidden and brought back first), so that a click on one of its
  // buttons does not meet it hiding on a slow machine.
  bool showToolbarAfresh() {
    if (visible("viewer-toolbar")) {
      if (!clickOn(byTooltip(QStringLiteral("숨기기")))) return false;
      if (!waitFor([&] { return visible("viewer-toolbar") == nullptr; }, kActWithin)) {
        return failed("the hide button did not hide the toolbar");
      }
    }
    return showToolbar();
  }

  // A click at the widget's centre, the pointer moved there first.
  bool clickOn(QWidget* w) {
    if (!w) return failed("nothing to click");
    const QPoint p = w->mapToGlobal(w->rect().center());
    const bool ok = xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"});
    pump(std::chrono::milliseconds(100));
    return ok;
  }

  bool xdotool(const QStringList& args) { return run("xdotool", args); }

  // Runs `program` to its end within the bound; false (said) when it did not
  // start, did not finish or failed.
  bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return failed(program.toStdString() + " did not start");
    if (!finish(p)) return failed(program.toStdString() + " did not finish");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      return failed(program.toStdString() + " " + args.join(' ').left(80).toStdString() + " failed");
    }
    return true;
  }

  // What `program` wrote to its standard output; empty when it failed.
  QString output(const QString& program, const QStringList& args) {
    QProcess p;
    p.setReadChannel(QProcess::StandardOutput);
    p.start(program, args);
    if (!p.waitForStarted(10000) || !finish(p)) return {};
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
  }

  // A dump of the whole screen, as the X server shows it, into
  // LUMAPHORE_DRIVE_DUMPS (numbered in the order taken).
  void dump(const std::string& step) {
    const QString dir = QString::fromStdString(env("LUMAPHORE_DRIVE_DUMPS"));
    if (dir.isEmpty()) return;
    pump(std::chrono::milliseconds(100));
    char name[96];
    std::snprintf(name, sizeof name, "%02d-%s.xwd", ++dumps_, step.c_str());
    QProcess p;
    p.start("xwd", {"-root", "-silent", "-out", QDir(dir).filePath(QString::fromLatin1(name))});
    if (p.waitForStarted(10000)) finish(p);
  }

 private:
  // Waits for a started program's end; one that outlasts the bound is killed.
  bool finish(QProcess& p) {
    waitFor([&] { return p.state() == QProcess::NotRunning; }, kActWithin);
    if (p.state() == QProcess::NotRunning) return true;
    p.kill();
    p.waitForFinished(5000);
    return false;
  }

  int dumps_ = 0;
};

}  // namespace lumaphore::whole_app
