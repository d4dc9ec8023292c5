/*
 * Draws a framed screen with a stand, a crescent and a pointer from shapes in an 824 by 724 design
 * space, and shows the result in a widget. The widget asks renderMark for an image on every paint;
 * renderMark converts the logical width to device pixels, paints on a cache miss and keeps the
 * result. Glows are shapes filled into a separate layer and softened by blurImage. The cache is a
 * plain static without a lock, so calls to renderMark belong on one thread.
 */
#include "lumaphore/ui/mark.hpp"

#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumaphore::ui {

namespace {

constexpr qreal kDesignWidth = 824;
constexpr qreal kDesignHeight = 724;

QPainterPath rounded(qreal x1, qreal y1, qreal x2, qreal y2, qreal r) {
  QPainterPath p;
  p.addRoundedRect(QRectF(QPointF(x1, y1), QPointF(x2, y2)), r, r);
  return p;
}

QPainterPath frame_shape() {
  QPainterPath ring;
  // With odd-even filling the inner rectangle becomes a hole, leaving a band 40 units wide.
  ring.setFillRule(Qt::OddEvenFill);
  ring.addRoundedRect(QRectF(QPointF(0, 0), QPointF(824, 580)), 96, 96);
  ring.addRoundedRect(QRectF(QPointF(40, 40), QPointF(784, 540)), 56, 56);
  QPainterPath stand;
  // The stand starts at y = 560, inside the bottom band (540 to 580), and ends at 678, inside the
  // foot that starts at 670. These overlaps make the union one connected outline.
  stand.addPolygon(QPolygonF({QPointF(340, 560), QPointF(484, 560), QPointF(512, 678), QPointF(312, 678)}));
  stand.closeSubpath();
  return ring.united(stand).united(rounded(222, 670, 602, 724, 27));
}

QPainterPath moon_shape() {
  QPainterPath disc, cut;
  // Cutting a circle of radius 160, shifted up and to the right, out of the disc of radius 178
  // leaves a crescent that is thickest at the lower left.
  disc.addEllipse(QPointF(392, 310), 178, 178);
  cut.addEllipse(QPointF(478, 232), 160, 160);
  return disc.subtracted(cut);
}

QPainterPath pointer_shape() {
  QPainterPath p;
  // The points are relative to the pointer's tip at (0, 0); the translation puts that tip at (518,
  // 390).
  p.addPolygon(QPolygonF({QPointF(0, 0), QPointF(0, 86), QPointF(22, 66), QPointF(37, 98), QPointF(52, 91),
                          QPointF(37, 60), QPointF(66, 60)})
                   .translated(518, 390));
  p.closeSubpath();
  return p;
}

// Paints `shape` (design units, transformed by `transform`) in `color` into
// an image of `size` device pixels, blurs it and draws it.
void glow(QPainter& painter, const QPainterPath& shape, const QTransform& transform, QColor color, qreal sigma,
          QSize size) {
  QImage layer(size, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // This scope ends the painter before blurImage reads and rewrites the layer's pixels.
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(transform);
    p.fillPath(shape, color);
  }
  blurImage(layer, sigma);
  painter.save();
  // The layer is already in device pixels, so drawing it under the design transform would scale it
  // a second time.
  painter.resetTransform();
  painter.drawImage(QPointF(0, 0), layer);
  painter.restore();
}

void paint_mark(QImage& image, bool muted, qreal scale) {
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QTransform transform = QTransform::fromScale(scale, scale);
  painter.setTransform(transform);

  QLinearGradient screen(0, 20, 0, 560);
  screen.setColorAt(0, QColor(0xFF181B48));
  screen.setColorAt(1, QColor(0xFF0A0C26));
  // Painted from back to front. The screen reaches 20 units under the frame's band, so no gap
  // shows between them.
  painter.fillPath(rounded(20, 20, 804, 560, 76), screen);

  const auto frame = frame_shape();
  QColor frame_glow(0xFF9AA4D6);
  frame_glow.setAlphaF(muted ? 0.30F : 0.80F);
  // The blur is given in design units and scaled with the mark, but is at least one pixel. At 220
  // pixels wide, 22 units become 22 * 220 / 824, about 5.9 pixels.
  glow(painter, frame, transform, frame_glow, std::max<qreal>(1, 22 * scale), image.size());
  painter.fillPath(frame, QColor(0xFFEEF0F7));

  const auto moon = moon_shape();
  const auto pointer = pointer_shape();
  if (!muted) {
    QColor gold(0xFFD4AF5F);
    gold.setAlphaF(0.75F);
    glow(painter, moon.united(pointer), transform, gold, std::max<qreal>(1, 28 * scale), image.size());
  }

  QLinearGradient fill(240, 160, 500, 510);
  fill.setColorAt(0, QColor(muted ? 0xFFB9BCD8 : 0xFFF0D9A0));
  fill.setColorAt(1, QColor(muted ? 0xFF7D80A8 : 0xFFA57B2F));
  painter.fillPath(moon, fill);

  QPen outline(QColor(0xFF0A0C26), 14);
  outline.setJoinStyle(Qt::RoundJoin);
  // The 14 unit stroke is centred on the path. The fill drawn next covers its inner half, so 7
  // units of dark edge remain outside.
  painter.strokePath(pointer, outline);
  painter.fillPath(pointer, QColor(muted ? 0xFFD7D9EE : 0xFFF3DFAE));
}

}  // namespace

// Keeps the fraction: a width of 110 gives a height of about 96.65. Callers round it when they
// need whole pixels.
QSizeF markSize(qreal width) { return {width, width * kDesignHeight / kDesignWidth}; }

// Gaussian blur in place, done as a horizontal and then a vertical pass, so the cost per pixel
// grows with the radius and not with its square. An image in another format is converted to
// premultiplied ARGB and stays in it.
void blurImage(QImage& image, qreal sigma) {
  if (sigma <= 0 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Three sigmas hold nearly all of the curve's weight. A sigma of 2 gives a radius of 6 and 13
  // weights.
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    const float w = std::exp(-static_cast<float>(i * i) / static_cast<float>(2 * sigma * sigma));
    kernel[static_cast<std::size_t>(i + radius)] = w;
    sum += w;
  }
  // Scaling the weights to a sum of 1 keeps the overall coverage unchanged.
  for (auto& w : kernel) w /= sum;

  const int width = image.width();
  const int height = image.height();
  // Four floats per pixel, in the order alpha, red, green, blue. Keeping fractions between the
  // passes avoids rounding twice.
  std::vector<float> tmp(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const auto at = [&](int x, int y) { return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4; };
  // Horizontal pass into floats (transparent beyond the edges).
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int k = -radius; k <= radius; ++k) {
        const int sx = x + k;
        // Samples outside the image count as transparent and the weights are not rescaled, so
        // coverage fades towards the edges.
        if (sx < 0 || sx >= width) continue;
        const QRgb px = row[sx];
        const float w = kernel[static_cast<std::size_t>(k + radius)];
        acc[0] += w * static_cast<float>(qAlpha(px));
        acc[1] += w * static_cast<float>(qRed(px));
        acc[2] += w * static_cast<float>(qGreen(px));
        acc[3] += w * static_cast<float>(qBlue(px));
      }
      std::copy(acc, acc + 4, tmp.begin() + static_cast<std::ptrdiff_t>(at(x, y)));
    }
  }
  // Vertical pass back into the image.
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int k = -radius; k <= radius; ++k) {
        const int sy = y + k;
        if (sy < 0 || sy >= height) continue;
        const float w = kernel[static_cast<std::size_t>(k + radius)];
        const auto i = at(x, sy);
        for (int c = 0; c < 4; ++c) acc[c] += w * tmp[i + static_cast<std::size_t>(c)];
      }
      const auto channel = [](float v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
      const int a = channel(acc[0]);
      // Premultiplied colour may not exceed alpha. The channels are rounded separately, so each is
      // capped at the rounded alpha.
      row[x] = qRgba(std::min(channel(acc[1]), a), std::min(channel(acc[2]), a), std::min(channel(acc[3]), a), a);
    }
  }
}

QImage renderMark(qreal width, bool muted, qreal device_pixel_ratio) {
  const QSizeF logical = markSize(width);
  const QSize pixels(static_cast<int>(std::lround(logical.width() * device_pixel_ratio)),
                     static_cast<int>(std::lround(logical.height() * device_pixel_ratio)));
  // A width that rounds to zero pixels in either direction gives a null image.
  if (pixels.isEmpty()) return {};
  static QHash<QString, QImage> cache;
  // The ratio is part of the key because the cached image carries it: equal pixel sizes at
  // different ratios have different logical sizes.
  const QString key = QStringLiteral("%1x%2@%3/%4").arg(pixels.width()).arg(pixels.height()).arg(device_pixel_ratio).arg(muted);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  paint_mark(image, muted, static_cast<qreal>(pixels.width()) / kDesignWidth);
  // Set after painting, because a painter opened on an image with a ratio applies that ratio
  // itself and would scale the shapes twice.
  image.setDevicePixelRatio(device_pixel_ratio);
  // Bounds the cache at 33 images by emptying it as a whole, without tracking which were used
  // last.
  if (cache.size() > 32) cache.clear();
  cache.insert(key, image);
  return image;
}

LumaphoreMark::LumaphoreMark(qreal size, bool muted, QWidget* parent) : QWidget(parent), size_(size), muted_(muted) {
  const QSizeF box = markSize(size);
  setFixedSize(static_cast<int>(std::lround(box.width())), static_cast<int>(std::lround(box.height())));
  setAttribute(Qt::WA_TranslucentBackground);
}

void LumaphoreMark::setMuted(bool muted) {
  if (muted == muted_) return;
  muted_ = muted;
  update();
}

QSize LumaphoreMark::sizeHint() const {
  const QSizeF box = markSize(size_);
  return {static_cast<int>(std::lround(box.width())), static_cast<int>(std::lround(box.height()))};
}

void LumaphoreMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Reading the ratio on each paint gives a sharp image after the widget moves to a screen with
  // another scale.
  painter.drawImage(QPointF(0, 0), renderMark(size_, muted_, devicePixelRatioF()));
}

}  // namespace lumaphore::ui
