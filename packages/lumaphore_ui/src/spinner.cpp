/*
 * Paints an arc that turns over a faint ring of the same colour. A timer advances the angle and
 * requests a repaint, and paintEvent draws from that angle. The show and hide events start and
 * stop the timer, so a hidden spinner causes no wakeups.
 */
#include "lumaphore/ui/spinner.hpp"

#include <QPainter>
#include <QTimer>

#include "lumaphore/ui/theme.hpp"

namespace lumaphore::ui {

namespace {
constexpr int kFrameMs = 40;
constexpr int kStepDegrees = 12;
constexpr int kArcDegrees = 100;
}  // namespace

ProgressSpinner::ProgressSpinner(int diameter, qreal stroke, QWidget* parent)
    : QWidget(parent), diameter_(diameter), stroke_(stroke), timer_(new QTimer(this)) {
  setObjectName(QStringLiteral("progress-spinner"));
  setFixedSize(diameter_, diameter_);
  setAttribute(Qt::WA_TranslucentBackground);
  timer_->setInterval(kFrameMs);
  connect(timer_, &QTimer::timeout, this, [this] {
    // 30 steps of 12 degrees at 40 ms each make one turn in about 1.2 seconds.
    angle_ = (angle_ + kStepDegrees) % 360;
    update();
  });
}

bool ProgressSpinner::spinning() const { return timer_->isActive(); }

void ProgressSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A pen is centred on its path, so half the stroke plus one pixel keeps the ring inside the
  // widget.
  const qreal inset = stroke_ / 2 + 1;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  const QColor color = lumaphoreTheme().colors.primary;
  p.setPen(QPen(withOpacity(color, 0.18), stroke_));
  p.drawEllipse(box);
  QPen arc(color, stroke_);
  arc.setCapStyle(Qt::RoundCap);
  p.setPen(arc);
  // Qt counts angles counter-clockwise in sixteenths of a degree.
  p.drawArc(box, -angle_ * 16, -kArcDegrees * 16);
}

void ProgressSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_->start();
}

void ProgressSpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

}  // namespace lumaphore::ui
