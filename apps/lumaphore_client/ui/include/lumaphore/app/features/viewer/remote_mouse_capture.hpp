#pragma once

// Pointer input over the remote screen, sent to the host as positions in
// 0..1 of the area: moves, one held button at a time, wheel notches and
// touchpad scrolling (20 logical pixels a step, the remainder carried).

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::app {

// (kind, x, y, button, scrollX, scrollY)
using MouseSender =
    std::function<void(const std::string&, double, double, const std::string&, std::int32_t, std::int32_t)>;

// Records the position with the host cursor's localMoved, then sends it to
// the engine without waiting (its error is ignored).
void engineSendMouse(const std::string& kind, double x, double y, const std::string& button, std::int32_t scrollX,
                     std::int32_t scrollY);

// Logical pixels of one scroll step; one wheel notch (120) counts as this many.
inline constexpr double kScrollStepPixels = 20;

// Steps of a wheel delta in logical pixels (positive: downward): rounded,
// halves away from zero; a non-zero delta gives at least one step.
std::int32_t wheelSteps(double delta);

// The touchpad's carried remainder.
struct TrackpadScroll {
  double x = 0;
  double y = 0;
  void reset() { x = y = 0; }
  // Adds a pan (finger movement, positive downward) and answers the whole
  // steps to send, or nothing when both are 0.
  std::optional<std::pair<std::int32_t, std::int32_t>> pan(double dx, double dy);
};

// Qt hands a move without a button to the widget under the pointer and drops
// it at the first widget on the way up that does not track the mouse. So the
// capture turns tracking on for every widget inside it, now and as widgets
// are added later, and hovering over the picture reaches it.
class RemoteMouseCapture : public QWidget {
 public:
  RemoteMouseCapture(bool inputEnabled, QWidget* child, MouseSender send, QWidget* parent = nullptr);
  void setInputEnabled(bool enabled);
  // Whether the host's picture fills the area. The local pointer is hidden
  // (the host's is drawn instead) only over the picture; over a status or
  // error screen in its place it is the normal one.
  void setPictureShown(bool shown);
  bool pictureShown() const { return pictureShown_; }
  bool active() const;
  const std::optional<std::string>& heldButton() const { return held_; }
  const TrackpadScroll& trackpad() const { return trackpad_; }
  // Lets go of a held button on the host (the viewer lost the pointer).
  void releaseHeldButton();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Tracks the mouse in `widget` and everything inside it, and watches them
  // for widgets added later.
  void trackThroughout(QWidget* widget);
  QPointF normalised(QPointF p) const;
  void updateCursor();

  bool inputEnabled_;
  bool pictureShown_ = true;
  MouseSender send_;
  std::optional<std::string> held_;
  Qt::MouseButton heldQt_ = Qt::NoButton;
  QPointF lastPosition_;
  TrackpadScroll trackpad_;
  toolkit::Subscription session_;
  toolkit::Subscription dex_;
};

}  // namespace lumaphore::app
