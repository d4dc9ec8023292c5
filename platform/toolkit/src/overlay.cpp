/*
 * Covers a window with a dimming barrier and lays a box with the given content over it, centred
 * for a dialog or at the bottom edge for a bottom sheet. An event filter keeps the overlay at the
 * window's size, and resizes and the box's layout requests both lead to place_box(), which sets
 * the box's geometry. A press outside the box or Escape calls on_dismiss if the barrier is
 * dismissible; closing the overlay is left to that callback.
 */
#include "lumaphore/toolkit/overlay.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace lumaphore::toolkit {

namespace {

constexpr int kMargin = 24;
const char* const kOverlayProperty = "lumaphoreOverlay";

class Box : public QWidget {
 public:
  Box(QWidget* parent, const OverlayOptions& options) : QWidget(parent), options_(options) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r = QRectF(rect());
    // A sheet's path runs one radius past the bottom edge, where the lower corners are clipped
    // away.
    if (options_.kind == OverlayKind::bottom_sheet) {
      // Rounded at the top only.
      path.addRoundedRect(r.adjusted(0, 0, 0, options_.corner_radius), options_.corner_radius,
                          options_.corner_radius);
    } else {
      // Half a pixel inwards, so the one-pixel outline falls wholly inside the widget instead of
      // being half clipped at its edges.
      path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), options_.corner_radius, options_.corner_radius);
    }
    p.fillPath(path, options_.background);
    if (options_.kind == OverlayKind::dialog) {
      p.setPen(QPen(QColor(255, 255, 255, 56), 1));
      p.drawPath(path);
    }
  }

 private:
  OverlayOptions options_;
};

}  // namespace

OverlayWidget::OverlayWidget(QWidget* window, QWidget* content, const OverlayOptions& options)
    : QWidget(window), options_(options), content_(content) {
  setObjectName(options.kind == OverlayKind::dialog ? QStringLiteral("overlay-dialog")
                                                    : QStringLiteral("overlay-bottom-sheet"));
  setProperty(kOverlayProperty, true);
  // Lets the overlay itself hold the keyboard focus, so that Escape reaches keyPressEvent().
  setFocusPolicy(Qt::StrongFocus);
  box_ = new Box(this, options_);
  box_->setObjectName(QStringLiteral("overlay-box"));
  auto* layout = new QVBoxLayout(box_);
  layout->setContentsMargins(24, 24, 24, 24);
  // Makes the content a child of the box, so it is deleted along with the overlay.
  layout->addWidget(content_);
  setGeometry(window->rect());
  window->installEventFilter(this);
  box_->installEventFilter(this);  // content that changes its size re-places the box
  place_box();
}

OverlayWidget::~OverlayWidget() {
  if (parentWidget() != nullptr) parentWidget()->removeEventFilter(this);
}

bool OverlayWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  if (watched == box_ && event->type() == QEvent::LayoutRequest) place_box();
  return QWidget::eventFilter(watched, event);
}

void OverlayWidget::resizeEvent(QResizeEvent*) { place_box(); }

void OverlayWidget::place_box() {
  const QSize hint = box_->sizeHint().expandedTo(box_->minimumSizeHint());
  if (options_.kind == OverlayKind::dialog) {
    // The upper limit wins over the minimum of 280: in a window 300 wide, a hint of 200 is raised
    // to 280 and then cut to 252, given a max_width no smaller.
    const int w = std::min(std::max(hint.width(), 280), std::min(options_.max_width, width() - 2 * kMargin));
    // heightForWidth() is -1 when the layout's height does not depend on its width; the hint's
    // height serves then.
    const int h = std::min(box_->heightForWidth(w) > 0 ? box_->heightForWidth(w) : hint.height(),
                           height() - 2 * kMargin);
    // In a window under 48 pixels wide or high the margins make the size negative, hence the clamp
    // to zero.
    box_->setGeometry((width() - w) / 2, (height() - h) / 2, std::max(w, 0), std::max(h, 0));
  } else {
    const int w = std::min(width(), options_.max_width);
    // A sheet takes at most nine sixteenths of the height, 450 of 800 pixels, so part of the
    // barrier stays in view above it.
    const int h = std::min(box_->heightForWidth(w) > 0 ? box_->heightForWidth(w) : hint.height(),
                           height() * 9 / 16);
    box_->setGeometry((width() - w) / 2, height() - h, w, std::max(h, 0));
  }
}

void OverlayWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));
}

void OverlayWidget::mousePressEvent(QMouseEvent* event) {
  event->accept();  // nothing behind the barrier gets the press
  // Presses that the box's content ignores arrive here too, and must not dismiss.
  if (box_->geometry().contains(event->position().toPoint())) return;
  if (options_.barrier_dismissible && on_dismiss) {
    // Called through a copy because the callback may delete this overlay, and on_dismiss with it;
    // no member may be used after the call.
    auto dismiss = on_dismiss;
    dismiss();
  }
}

void OverlayWidget::keyPressEvent(QKeyEvent* event) {
  // Escape is consumed even when the barrier is not dismissible, so it does not travel on to the
  // window behind.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    if (options_.barrier_dismissible && on_dismiss) {
      auto dismiss = on_dismiss;
      dismiss();
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

int open_overlay_count(QWidget* widget) {
  int n = 0;
  // Looks only at direct children of the top-level window. isVisible() needs the ancestors shown
  // as well, so a hidden window counts as having none.
  for (auto* child : widget->window()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (child->property(kOverlayProperty).toBool() && child->isVisible()) ++n;
  }
  return n;
}

}  // namespace lumaphore::toolkit
