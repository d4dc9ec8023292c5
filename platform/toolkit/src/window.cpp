/*
 * Controls an application window through WindowManager, in two forms: a fake that records calls
 * and keeps full screen as a flag, and one that drives a QWidget. Both compare with the last known
 * state and announce full screen only when it changes. In the Qt form, requests made here and
 * changes seen by the event filter meet in check_state. The widget is held through a QPointer,
 * which turns null when it is deleted.
 */
#include "lumaphore/toolkit/window.hpp"

#include <QCursor>

#include <algorithm>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindowStateChangeEvent>

namespace lumaphore::toolkit {

WindowManager::~WindowManager() = default;

// Out of line and not inlined: GCC 12 at -O3 warns wrongly about copying
// longer literals into the strings of the vector.
[[gnu::noinline]] void FakeWindowManager::record(const char* what) { calls.emplace_back(what); }

// The call is recorded in either case. With ready set the callback runs inside this call;
// otherwise it waits for make_ready, which runs the callbacks in the order they came.
void FakeWindowManager::when_ready_to_show(std::function<void()> callback) {
  record("when_ready_to_show");
  if (ready) {
    callback();
    return;
  }
  waiting_.push_back(std::move(callback));
}

void FakeWindowManager::make_ready() {
  // The flag is set and the list moved out before any callback runs, so one that calls
  // when_ready_to_show again is run at once and does not grow the list being walked.
  ready = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& cb : waiting) cb();
}

Future<Result<void, std::string>> FakeWindowManager::set_full_screen(bool full_screen) {
  record("set_full_screen");
  full_screen_requests.push_back(full_screen);
  // A set failure still leaves the request in the record, but the state stays and no event is
  // announced.
  if (full_screen_failure) return Future<Result<void, std::string>>::ready(Err(*full_screen_failure));
  simulate_system_full_screen(full_screen);
  return Future<Result<void, std::string>>::ready({});
}

void FakeWindowManager::simulate_system_full_screen(bool full_screen) {
  if (full_screen_ == full_screen) return;
  full_screen_ = full_screen;
  announce(full_screen ? WindowEvent::enter_full_screen : WindowEvent::leave_full_screen);
}

namespace {

class QtWindowManager : public WindowManager {
 public:
  explicit QtWindowManager(QWidget* window) : window_(window), watcher_(this) {
    was_full_screen_ = window->isFullScreen();
    // Installed after the starting state is stored, so the first change is compared with what the
    // window really was.
    window->installEventFilter(&watcher_);
  }
  ~QtWindowManager() override {
    if (window_) window_->removeEventFilter(&watcher_);
  }

  void restore_normal() override {
    if (!window_) return;
    // Clears these three bits and keeps the others, such as the active state.
    window_->setWindowState(window_->windowState() &
                            ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
  }
  void set_size(WindowSize size) override {
    if (window_) window_->resize(size.width, size.height);
  }
  WindowSize size() const override { return window_ ? WindowSize{window_->width(), window_->height()} : WindowSize{}; }
  void center() override {
    if (!window_) return;
    // The screen under the cursor comes first, then the primary one; with no screen the window
    // stays where it is.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // The frame includes the title bar and borders, and move places the frame too, so the window
    // is centred as the user sees it.
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  void set_background_color(std::uint32_t argb) override {
    if (!window_) return;
    QPalette palette = window_->palette();
    // The top byte is alpha: 0xFF102030 is opaque with red 16, green 32 and blue 48.
    palette.setColor(QPalette::Window, QColor::fromRgba(argb));
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
  }
  void set_title(const std::string& title) override {
    if (window_) window_->setWindowTitle(QString::fromStdString(title));
  }
  void show_and_focus() override {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
  }
  void when_ready_to_show(std::function<void()> callback) override {
    // A widget window can be set up at once; run after the current event like
    // a window that became ready.
    QPointer<QWidget> window = window_;
    QTimer::singleShot(0, window_, [window, cb = std::move(callback)] {
      if (window) cb();
    });
  }
  Future<Result<void, std::string>> set_full_screen(bool full_screen) override {
    if (!window_) return Future<Result<void, std::string>>::ready(Err(std::string("the window is gone")));
    if (!full_screen && !window_->testAttribute(Qt::WA_WState_Created)) {
      // A closed window has no full screen to leave; changing its state
      // would make its native window again (while the application ends,
      // with native children, that fails).
      return Future<Result<void, std::string>>::ready({});
    }
    if (full_screen) {
      // Adding the bit keeps a maximized state, so leaving full screen goes back to a maximized
      // window.
      window_->setWindowState(window_->windowState() | Qt::WindowFullScreen);
    } else {
      window_->setWindowState(window_->windowState() & ~Qt::WindowFullScreen);
    }
    // The event filter may have seen the change already; the stored state makes sure it is
    // announced once.
    check_state();
    return Future<Result<void, std::string>>::ready({});
  }
  bool is_full_screen() const override { return window_ && window_->isFullScreen(); }

 private:
  class Watcher : public QObject {
   public:
    explicit Watcher(QtWindowManager* owner) : owner_(owner) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      // This event also comes for minimizing and maximizing, which check_state drops because full
      // screen did not change.
      if (event->type() == QEvent::WindowStateChange) owner_->check_state();
      return QObject::eventFilter(watched, event);
    }

   private:
    QtWindowManager* owner_;
  };

  void check_state() {
    const bool now = is_full_screen();
    if (now == was_full_screen_) return;
    // Stored before the announcement, so a listener that changes full screen again is compared
    // with the new state.
    was_full_screen_ = now;
    announce(now ? WindowEvent::enter_full_screen : WindowEvent::leave_full_screen);
  }

  QPointer<QWidget> window_;
  Watcher watcher_;
  bool was_full_screen_ = false;
};

}  // namespace

std::unique_ptr<WindowManager> make_qt_window_manager(QWidget* window) {
  return std::make_unique<QtWindowManager>(window);
}

}  // namespace lumaphore::toolkit
