#pragma once

// The painted brand mark: a screen with a crescent moon and a pointer, in
// golden or muted colours, with soft glows.

#include <QImage>
#include <QSizeF>
#include <QWidget>

namespace lumaphore::ui {

// The mark's box for a width: `width` by width × 724 / 824 (exact; widgets round).
QSizeF markSize(qreal width);

// The mark drawn into a premultiplied ARGB image of the rounded box size
// times `device_pixel_ratio`. Cached per size, ratio and state.
QImage renderMark(qreal width, bool muted, qreal device_pixel_ratio = 1.0);

// Gaussian blur of an ARGB32 (premultiplied) image in place: two passes of a
// one-dimensional kernel of radius ceil(3 sigma).
void blurImage(QImage& image, qreal sigma);

class LumaphoreMark : public QWidget {
 public:
  explicit LumaphoreMark(qreal size = 110, bool muted = false, QWidget* parent = nullptr);
  qreal markWidth() const { return size_; }
  bool muted() const { return muted_; }
  void setMuted(bool muted);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal size_;
  bool muted_;
};

}  // namespace lumaphore::ui
