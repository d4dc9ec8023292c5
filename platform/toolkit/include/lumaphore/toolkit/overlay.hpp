#pragma once

// Dialogs and bottom sheets drawn inside the window, over a barrier that
// covers it. They never run an event loop of their own: opening one returns
// at once, and its result is a future that completes exactly once, with the
// value the content closed it with, or with nothing when the barrier was
// tapped (where allowed), Escape was pressed (likewise), or the window went
// away.
//
//   auto dialog = Overlay<bool>::open(this, content, {.barrier_dismissible = false});
//   connect(ok, &QPushButton::clicked, [dialog] { dialog.close(true); });
//   std::optional<bool> answer = co_await dialog.result();

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "lumaphore/toolkit/future.hpp"

namespace lumaphore::toolkit {

enum class OverlayKind { dialog, bottom_sheet };

struct OverlayOptions {
  OverlayKind kind = OverlayKind::dialog;
  bool barrier_dismissible = true;
  // The look of the box around the content.
  QColor background = QColor(0xFF15183D);
  qreal corner_radius = 24;
  // Widest the box may be (a sheet spans the window up to this width).
  int max_width = 560;
};

// The barrier and the box; made by Overlay<T>::open.
class OverlayWidget : public QWidget {
 public:
  OverlayWidget(QWidget* window, QWidget* content, const OverlayOptions& options);
  ~OverlayWidget() override;

  QWidget* content() const { return content_; }
  QWidget* box() const { return box_; }
  const OverlayOptions& options() const { return options_; }
  // Called when the user dismisses the overlay (barrier tap or Escape), only
  // when the options allow it.
  std::function<void()> on_dismiss;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place_box();
  OverlayOptions options_;
  QWidget* box_ = nullptr;
  QWidget* content_ = nullptr;
};

// The number of overlays open over `widget`'s window.
int open_overlay_count(QWidget* widget);

template <class T>
class Overlay {
 public:
  // Opens `content` over the window that holds `anchor`; the overlay owns it.
  static Overlay open(QWidget* anchor, QWidget* content, OverlayOptions options = {}) {
    Overlay overlay;
    auto* widget = new OverlayWidget(anchor->window(), content, options);
    overlay.state_->widget = widget;
    std::weak_ptr<State> weak = overlay.state_;
    widget->on_dismiss = [weak] {
      if (auto s = weak.lock()) Overlay(s).close(std::nullopt);
    };
    QObject::connect(widget, &QObject::destroyed, [weak] {
      // The widget is half destroyed here: forget it before closing.
      if (auto s = weak.lock()) {
        s->widget = nullptr;
        Overlay(s).close(std::nullopt);
      }
    });
    widget->show();
    widget->raise();
    content->setFocus();
    return overlay;
  }

  // Closes the overlay with `result`; only the first close counts.
  void close(std::optional<T> result = std::nullopt) const {
    auto keep = state_;
    if (keep->closed) return;
    keep->closed = true;
    if (OverlayWidget* widget = keep->widget) {
      widget->on_dismiss = nullptr;
      widget->hide();
      widget->deleteLater();
    }
    keep->widget = nullptr;
    keep->promise.complete(std::move(result));
  }

  Future<std::optional<T>> result() const { return state_->promise.future(); }
  bool is_open() const { return !state_->closed; }
  OverlayWidget* widget() const { return state_->widget; }

 private:
  struct State {
    Promise<std::optional<T>> promise;
    QPointer<OverlayWidget> widget;
    bool closed = false;
  };
  Overlay() : state_(std::make_shared<State>()) {}
  explicit Overlay(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
Overlay<T> show_dialog(QWidget* anchor, QWidget* content, bool barrier_dismissible = true) {
  OverlayOptions options;
  options.barrier_dismissible = barrier_dismissible;
  return Overlay<T>::open(anchor, content, options);
}

template <class T>
Overlay<T> show_bottom_sheet(QWidget* anchor, QWidget* content, bool barrier_dismissible = true) {
  OverlayOptions options;
  options.kind = OverlayKind::bottom_sheet;
  options.barrier_dismissible = barrier_dismissible;
  options.max_width = 640;
  options.corner_radius = 28;
  options.background = QColor(0xFF0D0F2B);
  return Overlay<T>::open(anchor, content, options);
}

}  // namespace lumaphore::toolkit
