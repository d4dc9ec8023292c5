/*
 * Turns mouse, wheel and touchpad events over the remote picture into input for the host, with
 * positions as fractions of the widget's size. Events pass through the handlers to send_, for
 * which engineSendMouse is an implementation that also moves the local pointer model. Sending
 * depends on active(), which combines the input switch with the session and DeX notifiers. At most
 * one button is held at a time, and it is released towards the host whenever its real release
 * might not arrive here.
 */
#include "lumaphore/app/features/viewer/remote_mouse_capture.hpp"

#include <QChildEvent>
#include <QMouseEvent>
#include <QStackedLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"

namespace lumaphore::app {

namespace {
// Qt's wheel delta of one notch.
constexpr double kWheelNotch = 120;
}  // namespace

void engineSendMouse(const std::string& kind, double x, double y, const std::string& button, std::int32_t scrollX,
                     std::int32_t scrollY) {
  // Moving the model first lets the pointer follow the hand without waiting for the host to report
  // the move back.
  hostCursor().localMoved(x, y);
  (void)engine::api::sendMouseEvent(
      {.kind = kind, .x = x, .y = y, .button = button, .scrollX = scrollX, .scrollY = scrollY});
}

// Rounds to whole steps, but a movement too small for one still counts as one. A quarter step
// rounds to 0 and becomes 1 or -1 by its sign, so slow high-resolution wheels still scroll.
std::int32_t wheelSteps(double delta) {
  const auto steps = static_cast<std::int32_t>(std::round(delta / kScrollStepPixels));
  if (steps == 0 && delta != 0) return delta > 0 ? 1 : -1;
  return steps;
}

// Collects fractions of a step and pays out whole ones, with the sign turned round. Two movements
// of 0.6 steps down first leave y at -0.6 and return nothing, then reach -1.2, return -1 and keep
// -0.2.
std::optional<std::pair<std::int32_t, std::int32_t>> TrackpadScroll::pan(double dx, double dy) {
  x -= dx / kScrollStepPixels;
  y -= dy / kScrollStepPixels;
  const auto ix = static_cast<std::int32_t>(std::trunc(x));
  const auto iy = static_cast<std::int32_t>(std::trunc(y));
  if (ix == 0 && iy == 0) return std::nullopt;
  x -= ix;
  y -= iy;
  return std::make_pair(ix, iy);
}

RemoteMouseCapture::RemoteMouseCapture(bool inputEnabled, QWidget* child, MouseSender send, QWidget* parent)
    : QWidget(parent), inputEnabled_(inputEnabled), send_(std::move(send)) {
  setObjectName(QStringLiteral("remote-mouse-capture"));
  setAttribute(Qt::WA_InputMethodEnabled, false);
  auto* layout = new QStackedLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
  trackThroughout(this);
  session_ = desktopSessionActive().listen([this] { updateCursor(); });
  dex_ = dexDesktopModeNotifier().listen([this] { updateCursor(); });
  updateCursor();
}

// Qt reports moves without a pressed button only to widgets that track the mouse, and the widget
// under the pointer is usually a descendant. The filter on each of them lets eventFilter extend
// this to children added later.
void RemoteMouseCapture::trackThroughout(QWidget* widget) {
  widget->setMouseTracking(true);
  widget->installEventFilter(this);  // installed once however often this runs
  for (auto* inner : widget->findChildren<QWidget*>()) {
    inner->setMouseTracking(true);
    inner->installEventFilter(this);
  }
}

bool RemoteMouseCapture::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ChildAdded) {
    QObject* added = static_cast<QChildEvent*>(event)->child();
    if (added->isWidgetType()) trackThroughout(static_cast<QWidget*>(added));
  }
  return QWidget::eventFilter(watched, event);
}

void RemoteMouseCapture::setInputEnabled(bool enabled) {
  inputEnabled_ = enabled;
  updateCursor();
}

void RemoteMouseCapture::setPictureShown(bool shown) {
  if (pictureShown_ == shown) return;
  pictureShown_ = shown;
  updateCursor();
}

bool RemoteMouseCapture::active() const {
  return inputEnabled_ && (desktopSessionActive().value() || dexDesktopModeNotifier().value());
}

void RemoteMouseCapture::updateCursor() {
  // Must go out although input is already off: the host would otherwise keep the button down.
  if (!active()) releaseHeldButton();
  // The system cursor is hidden only while the picture is shown, because the drawn host pointer
  // stands in for it there.
  setCursor(active() && pictureShown_ ? Qt::BlankCursor : Qt::ArrowCursor);
}

QPointF RemoteMouseCapture::normalised(QPointF p) const {
  const double w = width();
  const double h = height();
  // A widget without area would mean dividing by zero, so it maps to the top left corner.
  if (w <= 0 || h <= 0) return {0, 0};
  return {std::clamp(p.x() / w, 0.0, 1.0), std::clamp(p.y() / h, 0.0, 1.0)};
}

void RemoteMouseCapture::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (!active() || held_) return;  // one button at a time
  const auto p = normalised(event->position());
  lastPosition_ = p;
  const auto b = event->button();
  held_ = b == Qt::RightButton ? "right" : b == Qt::MiddleButton ? "middle" : "left";
  heldQt_ = b;
  send_("button_down", p.x(), p.y(), *held_, 0, 0);
}

void RemoteMouseCapture::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!active()) return;
  const auto p = normalised(event->position());
  lastPosition_ = p;
  // With left held, pressing and releasing right sends nothing, and the left button stays down on
  // the host.
  if (held_ && event->button() != heldQt_ && event->button() != Qt::NoButton) return;  // the ignored second button
  const std::string button = held_.value_or("left");
  held_.reset();
  heldQt_ = Qt::NoButton;
  send_("button_up", p.x(), p.y(), button, 0, 0);
}

void RemoteMouseCapture::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!active()) return;
  const auto p = normalised(event->position());
  lastPosition_ = p;
  send_("move", p.x(), p.y(), "left", 0, 0);
}

void RemoteMouseCapture::wheelEvent(QWheelEvent* event) {
  event->accept();
  // Fractions left from one touchpad gesture must not count towards the next.
  if (event->phase() == Qt::ScrollBegin || event->phase() == Qt::ScrollEnd) trackpad_.reset();
  if (!active()) return;
  const auto p = normalised(event->position());
  if (!event->pixelDelta().isNull()) {
    // A touchpad: its pixel delta is the fingers' movement.
    if (auto steps = trackpad_.pan(event->pixelDelta().x(), event->pixelDelta().y())) {
      send_("scroll", p.x(), p.y(), "left", steps->first, steps->second);
    }
    // Returns even when no whole step is due, so that the angle delta of the same event is not
    // sent as well.
    return;
  }
  // Qt's angle delta is positive upwards; the host's scroll is positive downwards.
  const double dx = -event->angleDelta().x() / kWheelNotch * kScrollStepPixels;
  // One notch up, an angle delta of 120, gives minus one step's pixels, which wheelSteps turns
  // into -1.
  const double dy = -event->angleDelta().y() / kWheelNotch * kScrollStepPixels;
  if (dx == 0 && dy == 0) return;
  send_("scroll", p.x(), p.y(), "left", wheelSteps(dx), wheelSteps(dy));
}

void RemoteMouseCapture::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hostCursor().localLeft();
}

// Uses the last known position, as there is no event to take one from. Clearing held_ before
// sending makes repeated calls harmless, for example when a window is deactivated and then hidden.
void RemoteMouseCapture::releaseHeldButton() {
  if (!held_) return;
  const std::string button = *held_;
  held_.reset();
  heldQt_ = Qt::NoButton;
  send_("button_up", lastPosition_.x(), lastPosition_.y(), button, 0, 0);
}

void RemoteMouseCapture::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Once the window is inactive, the release may go to another window.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) releaseHeldButton();
}

void RemoteMouseCapture::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  releaseHeldButton();
}

}  // namespace lumaphore::app
