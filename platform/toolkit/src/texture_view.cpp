#include "lumaphore/toolkit/texture_view.hpp"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>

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

void TextureView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  FrameRef frame;
  if (auto source = registry_.source(id_)) frame = source->copy_frame();
  if (!frame || !frame->drawable()) {
    painter.fillRect(event->rect(), Qt::black);
    return;
  }
  // The picture's own pixels, not a copy; B, G, R, A in memory is Qt's
  // native 32-bit RGB on a little-endian machine.
  const QImage image(frame->data(), frame->width(), frame->height(), frame->bytes_per_row(), QImage::Format_RGB32);
  // Whole pixels, so that every pixel is either picture or black.
  const QRect target = fit_rect(image.size(), QRectF(rect())).toRect();
  const QRegion around = QRegion(event->rect()).subtracted(QRegion(target));
  for (const QRect& r : around) painter.fillRect(r, Qt::black);
  if (target.size() == image.size()) {
    painter.drawImage(target.topLeft(), image);
  } else {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
    painter.drawImage(target, image);
  }
}

}  // namespace lumaphore::toolkit
