#include "lumaphore/toolkit/texture_view.hpp"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include <cstdlib>

namespace lumaphore::toolkit {

TextureView::TextureView(TextureRegistry& registry, TextureId id, QWidget* parent)
    : QWidget(parent), registry_(registry), id_(-1) {
  setObjectName(QStringLiteral("texture-view"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  set_texture(id);
}

void TextureView::set_texture(TextureId id) {
  if (id == id_) return;
  id_ = id;
  told_ = QSize();
  subscription_ = registry_.listen(id, [this] { update(); });
  update();
}

QRectF TextureView::fit_rect(QSize picture, QRectF area) {
  if (picture.width() <= 0 || picture.height() <= 0 || area.isEmpty()) return {};
  const qreal scale = std::min(area.width() / picture.width(), area.height() / picture.height());
  const QSizeF size(picture.width() * scale, picture.height() * scale);
  return QRectF(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2,
                size.width(), size.height());
}

namespace {

// A picture this close to the fitted size on each side is already scaled
// for the view: a scaler rounds each side (to even lengths, say), which
// moves the fit of the other side too.
constexpr int kFittedWithin = 2;

}  // namespace

QRect TextureView::place(QSize picture, QSize area) {
  if (picture.isEmpty() || area.isEmpty()) return {};
  const QRect fitted = fit_rect(picture, QRectF(QPointF(0, 0), QSizeF(area))).toRect();
  if (picture.width() <= area.width() && picture.height() <= area.height() &&
      std::abs(fitted.width() - picture.width()) <= kFittedWithin &&
      std::abs(fitted.height() - picture.height()) <= kFittedWithin) {
    return QRect(QPoint((area.width() - picture.width()) / 2, (area.height() - picture.height()) / 2), picture);
  }
  return fitted;
}

void TextureView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  FrameRef frame;
  const qreal ratio = devicePixelRatioF();
  if (auto source = registry_.source(id_)) {
    // Told before the picture is taken: a source that scales to it catches
    // up from its next picture on.
    const QSize area = (QSizeF(size()) * ratio).toSize();
    if (area != told_) {
      told_ = area;
      source->shown_in(area.width(), area.height());
    }
    frame = source->copy_frame();
  }
  if (!frame || !frame->drawable()) {
    painter.fillRect(event->rect(), Qt::black);
    return;
  }
  // The picture's own pixels, not a copy; B, G, R, A in memory is Qt's
  // native 32-bit RGB on a little-endian machine.
  QImage image(frame->data(), frame->width(), frame->height(), frame->bytes_per_row(), QImage::Format_RGB32);
  // Whole device pixels, so that every pixel is either picture or black.
  const QRect device = place(image.size(), (QSizeF(size()) * ratio).toSize());
  const QRect target = ratio == 1.0 ? device
                                    : QRectF(QPointF(device.topLeft()) / ratio, QSizeF(device.size()) / ratio).toRect();
  const QRegion around = QRegion(event->rect()).subtracted(QRegion(target));
  for (const QRect& r : around) painter.fillRect(r, Qt::black);
  if (device.size() == image.size()) {
    image.setDevicePixelRatio(ratio);
    painter.drawImage(QPointF(device.topLeft()) / ratio, image);
  } else {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
    painter.drawImage(target, image);
  }
}

}  // namespace lumaphore::toolkit
