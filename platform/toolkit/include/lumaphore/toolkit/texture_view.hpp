#pragma once

// A widget that shows a registered texture: black where there is no picture,
// and the texture's current picture in the largest centred rectangle of the
// picture's own aspect ratio. It draws again whenever its texture is marked.
//
// The view tells its source the size it shows pictures at (its device
// pixels). A picture that already fits there at its aspect ratio, to two
// pixels (a source that scaled it to that size), is drawn 1:1, centred; any
// other is scaled while drawing.

#include <QWidget>

#include "lumaphore/toolkit/texture.hpp"

namespace lumaphore::toolkit {

class TextureView : public QWidget {
 public:
  // `registry` must outlive the view.
  TextureView(TextureRegistry& registry, TextureId id, QWidget* parent = nullptr);

  void set_texture(TextureId id);
  TextureId texture() const { return id_; }
  // Smooth (bilinear) scaling; on by default.
  void set_smooth(bool smooth) { smooth_ = smooth; }

  // The largest rectangle of `picture`'s aspect ratio centred in `area`.
  static QRectF fit_rect(QSize picture, QRectF area);
  // Where `picture` lands in an `area` of device pixels: centred at its own
  // size when it fits and is the fitted size already (to two pixels: a
  // scaled picture's sides are rounded), else fit_rect's whole pixels.
  static QRect place(QSize picture, QSize area);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TextureRegistry& registry_;
  TextureId id_;
  Subscription subscription_;
  bool smooth_ = true;
  QSize told_;  // the area last told to the source
};

}  // namespace lumaphore::toolkit
