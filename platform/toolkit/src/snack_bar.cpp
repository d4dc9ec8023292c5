/*
 * Shows one notice at a time as a label near the bottom edge of a window. Calling show replaces
 * the label and starts a timer that ends in hide, while an event filter places the label again
 * when the window is resized. The object is a child of the window under a fixed name, which is how
 * a widget inside the window finds it.
 */
#include "lumaphore/toolkit/snack_bar.hpp"

#include <QEvent>
#include <QLabel>
#include <QWidget>

namespace lumaphore::toolkit {

namespace {
constexpr int kBottomMargin = 16;
constexpr int kMaxWidth = 560;
}  // namespace

SnackBars::SnackBars(QWidget* window, Scheduler& scheduler)
    : QObject(window), window_(window), scheduler_(scheduler) {
  setObjectName(QStringLiteral("snack-bars"));
  window_->installEventFilter(this);
}

SnackBars::~SnackBars() { timer_.cancel(); }

SnackBars* SnackBars::of(QWidget* widget) {
  if (widget == nullptr) return nullptr;
  return widget->window()->findChild<SnackBars*>(QStringLiteral("snack-bars"), Qt::FindDirectChildrenOnly);
}

void SnackBars::show(const QString& text, Duration duration) {
  // This also cancels the earlier timer, which would otherwise hide the new notice too soon.
  hide();
  auto* label = new QLabel(text, window_);
  label->setTextFormat(Qt::PlainText);  // notices carry error texts and device names
  label->setObjectName(QStringLiteral("snack-bar"));
  label->setWordWrap(true);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setStyleSheet(QStringLiteral(
      "QLabel { background: #EEF0F7; color: #0E1030; border-radius: 8px; padding: 14px 16px; }"));
  label_ = label;
  place();
  label->show();
  label->raise();
  timer_ = scheduler_.one_shot(duration, [this] { hide(); });
}

void SnackBars::hide() {
  timer_.cancel();
  if (label_) {
    label_->hide();
    label_->deleteLater();
  }
  // deleteLater leaves the label alive until the event loop runs, so the pointer is cleared here
  // and current returns null at once.
  label_ = nullptr;
}

QLabel* SnackBars::current() const { return label_; }

QString SnackBars::current_text() const { return label_ ? label_->text() : QString(); }

bool SnackBars::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) place();
  return QObject::eventFilter(watched, event);
}

void SnackBars::place() {
  if (!label_) return;
  // A window 1000 wide gives a label of 560 at x = 220; one 400 wide gives 368 at x = 16.
  const int w = std::min(window_->width() - 2 * kBottomMargin, kMaxWidth);
  const int h = label_->heightForWidth(w) > 0 ? label_->heightForWidth(w) : label_->sizeHint().height();
  label_->setGeometry((window_->width() - w) / 2, window_->height() - h - kBottomMargin, std::max(w, 0), h);
  label_->raise();
}

}  // namespace lumaphore::toolkit
