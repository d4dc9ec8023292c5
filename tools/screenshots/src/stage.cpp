/*
 * Provides the window in which one screen is built and photographed, backed by a fake engine and a
 * scheduler that moves only when told to. A builder sets its handlers, installs a page with
 * setRoot(), lets work finish with settle(), and picture() then grabs the window. The
 * application's notifiers and engine are process-wide, so they are reset when a stage starts and
 * again when it ends; two stages must not exist at once. TestPicture is separate: it paints a
 * made-up desktop and offers its pixels as a video frame.
 */
#include "stage.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <cstdio>

#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/engine/engine_lib.hpp"
#include "lumaphore/app/features/viewer/clipboard_sync.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/toolkit/screenshot.hpp"

namespace lumaphore::screenshots {

namespace {

void resetProcessState() {
  app::resetGlobalNotifiersForTests();
  app::resetHostCursorForTests();
  app::resetDesktopKeyboardHandlerForTests();
  app::resetClipboardSyncForTests();
  app::engine::EngineLib::instance().reset_for_tests();
}

// Handling an event can post further ones, hence several passes. Deferred deletions are sent
// explicitly because processEvents() does not deliver them.
void flushQtEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

}  // namespace

Stage::Stage() {
  resetProcessState();
  // A failure is only reported; the stage is still built.
  if (auto started = app::engine::EngineLib::instance().init_with_api(fake); !started.ok()) {
    std::fprintf(stderr, "screenshots: the fake engine API did not start\n");
  }
  lifecycle.set(toolkit::LifecycleState::resumed);
  window_ = std::make_unique<QWidget>();
  window_->setObjectName(QStringLiteral("screenshot-window"));
  window_->setWindowTitle(QStringLiteral("Lumaphore"));
  // Lets show() below lay out and polish the widgets without a window appearing on a screen.
  window_->setAttribute(Qt::WA_DontShowOnScreen);
  window_->resize(kWindowWidth, kWindowHeight);
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // Owned by the window through its parent, so the plain pointer is valid until the destructor
  // resets window_.
  pages_ = new toolkit::PageStack(window_.get());
  layout->addWidget(pages_);
  window_->show();
}

Stage::~Stage() {
  // The window goes first, while the fake engine and the scheduler its pages point to still exist.
  // The deletions and microtasks this leaves behind run next, and the global state is reset last,
  // when no page can touch it.
  window_.reset();
  flushQtEvents();
  scheduler.run_microtasks();
  resetProcessState();
}

void Stage::setRoot(QWidget* page) {
  pages_->set_root(page);
  settle();
}

// Microtasks can post Qt events, so both are drained before and after the clock moves. With a zero
// duration the clock stands still and only work already due is run.
void Stage::settle(toolkit::Duration d) {
  scheduler.run_microtasks();
  flushQtEvents();
  if (d > toolkit::Duration::zero()) {
    // In steps, so that the pictures' own timers and the Qt events they
    // cause interleave as they would.
    const toolkit::Duration step = std::chrono::milliseconds(250);
    for (toolkit::Duration done{}; done < d; done += step) {
      // The last step is shortened to end exactly at d: 600 ms runs as 250, 250 and 100.
      scheduler.advance(std::min(step, d - done));
      flushQtEvents();
    }
  }
  scheduler.run_microtasks();
  flushQtEvents();
}

QImage Stage::picture() {
  settle();
  return toolkit::grab_widget(*window_);
}

// Gives null when no widget has this name, so callers check before clicking.
QWidget* Stage::find(const char* objectName) const {
  return window_->findChild<QWidget*>(QString::fromLatin1(objectName));
}

// The layout is computed from the given size: at 1280x720 the window lies at (160, 90) and
// measures 960x450, each colour bar is 120 wide and the text 30 pixels high. The time of day is
// drawn in, so two runs do not give identical pictures.
TestPicture::TestPicture(int width, int height) : image_(width, height, QImage::Format_ARGB32) {
  QPainter p(&image_);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, width, height);
  sky.setColorAt(0, QColor(0x1c3d6e));
  sky.setColorAt(1, QColor(0x4f7fa8));
  p.fillRect(image_.rect(), sky);
  // A desktop: a window with a title bar, text lines and colour bars.
  const QRect win(width / 8, height / 8, width * 3 / 4, height * 5 / 8);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xf4f4f6));
  p.drawRoundedRect(win, 10, 10);
  p.setBrush(QColor(0xd9dbe2));
  p.drawRoundedRect(QRect(win.left(), win.top(), win.width(), 36), 10, 10);
  const QColor dots[] = {QColor(0xff5f57), QColor(0xfebc2e), QColor(0x28c840)};
  for (int i = 0; i < 3; ++i) {
    p.setBrush(dots[i]);
    p.drawEllipse(QPoint(win.left() + 20 + i * 22, win.top() + 18), 7, 7);
  }
  const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue, Qt::black};
  const int barWidth = win.width() / 8;
  for (int i = 0; i < 8; ++i) {
    p.fillRect(QRect(win.left() + i * barWidth, win.bottom() - win.height() / 3, barWidth, win.height() / 3), bars[i]);
  }
  p.setPen(QColor(0x30333d));
  QFont font = p.font();
  font.setPixelSize(height / 24);
  p.setFont(font);
  p.drawText(win.adjusted(24, 56, -24, 0), Qt::AlignLeft | Qt::AlignTop,
             QStringLiteral("Studio desktop (LOCAL NETWORK)\n%1\nKEYS: H E L L O")
                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"))));
}

// Passes the address of the image's own pixels along with the row length in bytes, which the
// reader needs to step from one row to the next.
toolkit::FrameRef TestPicture::frame() const {
  return toolkit::TextureFrame::wrap(image_.constBits(), image_.width(), image_.height(),
                                     static_cast<int>(image_.bytesPerLine()));
}

}  // namespace lumaphore::screenshots
