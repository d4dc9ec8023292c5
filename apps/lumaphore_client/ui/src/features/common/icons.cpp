/*
 * Draws the small line icons of the user interface in code and wraps them as QIcon objects. Each
 * icon function passes a drawing lambda to paint(), which prepares a transparent pixmap, the
 * scaling and a rounded pen in the given colour. The lambdas therefore work in grid units with y
 * growing downwards, and change pen or brush only for filled cells or text. label() puts an icon
 * into a fixed-size QLabel.
 */
#include "icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace lumaphore::app::icons {

namespace {

// Paints on a 20 × 20 design grid.
QIcon paint(const QColor& color, const std::function<void(QPainter&)>& draw) {
  QPixmap pixmap(kSize * 2, kSize * 2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Matches the doubled pixmap size, so the grid point (10, 10) lands on pixel (20, 20); change
  // both together.
  p.scale(2, 2);
  p.setPen(QPen(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  draw(p);
  return QIcon(pixmap);
}

}  // namespace

QIcon signIn(const QColor& color) {
  return paint(color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{11, 3}, {17, 3}, {17, 17}, {11, 17}});
    p.drawLine(QPointF(3, 10), QPointF(12, 10));
    p.drawPolyline(QPolygonF{{9, 7}, {12, 10}, {9, 13}});
  });
}

QIcon qrCode(const QColor& color) {
  return paint(color, [color](QPainter& p) {
    for (const QPointF corner : {QPointF(2.5, 2.5), QPointF(12.5, 2.5), QPointF(2.5, 12.5)})
      p.drawRect(QRectF(corner, QSizeF(5, 5)));
    // The cells are filled without an outline. With the 1.7 pen a 2.5 cell would grow to 4.2,
    // wider than the 3.5 step between cells, and the four would merge.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (const QPointF cell : {QPointF(12, 12), QPointF(15.5, 15.5), QPointF(12, 15.5), QPointF(15.5, 12)})
      p.drawRect(QRectF(cell, QSizeF(2.5, 2.5)));
  });
}

QIcon hd(const QColor& color) {
  return paint(color, [color](QPainter& p) {
    p.drawRoundedRect(QRectF(2, 4, 16, 12), 2.5, 2.5);
    QFont f;
    f.setPixelSize(8);
    f.setBold(true);
    p.setFont(f);
    p.setPen(color);
    p.drawText(QRectF(2, 4, 16, 12), Qt::AlignCenter, QStringLiteral("HD"));
  });
}

QIcon equalizer(const QColor& color) {
  return paint(color, [](QPainter& p) {
    // The bars run from y = 17 up to 9, 3 and 7, so they are 8, 14 and 10 units tall.
    p.drawLine(QPointF(5, 17), QPointF(5, 9));
    p.drawLine(QPointF(10, 17), QPointF(10, 3));
    p.drawLine(QPointF(15, 17), QPointF(15, 7));
  });
}

QIcon clipboard(const QColor& color) {
  return paint(color, [](QPainter& p) {
    p.drawRoundedRect(QRectF(4, 4, 12, 14), 1.5, 1.5);
    p.drawRoundedRect(QRectF(7, 2, 6, 4), 1, 1);
  });
}

QIcon openInNew(const QColor& color) {
  return paint(color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{9, 4}, {4, 4}, {4, 16}, {16, 16}, {16, 11}});
    p.drawLine(QPointF(9, 11), QPointF(16, 4));
    p.drawPolyline(QPolygonF{{11, 4}, {16, 4}, {16, 9}});
  });
}

QIcon chevronRight(const QColor& color) {
  return paint(color, [](QPainter& p) { p.drawPolyline(QPolygonF{{8, 5}, {13, 10}, {8, 15}}); });
}

QIcon removePerson(const QColor& color) {
  return paint(color, [](QPainter& p) {
    p.drawEllipse(QPointF(8, 7), 3.2, 3.2);
    QPainterPath body;
    body.moveTo(2, 17);
    // The curve does not reach its control points: its top is at (17 + 3 * 12 + 3 * 12 + 17) / 8 =
    // 13.25, clear of the head, which ends at 7 + 3.2 = 10.2.
    body.cubicTo(2, 12, 14, 12, 14, 17);
    p.drawPath(body);
    p.drawLine(QPointF(14, 9), QPointF(19, 9));
  });
}

QIcon document(const QColor& color) {
  return paint(color, [](QPainter& p) {
    p.drawPolygon(QPolygonF{{5, 2}, {12, 2}, {16, 6}, {16, 18}, {5, 18}});
    p.drawLine(QPointF(8, 10), QPointF(13, 10));
    p.drawLine(QPointF(8, 13.5), QPointF(13, 13.5));
  });
}

QIcon shield(const QColor& color) {
  return paint(color, [](QPainter& p) {
    QPainterPath path;
    path.moveTo(10, 2);
    path.lineTo(17, 5);
    path.cubicTo(17, 11, 14, 16, 10, 18);
    // Mirrors the right side about x = 10: 14 becomes 6 and 17 becomes 3.
    path.cubicTo(6, 16, 3, 11, 3, 5);
    path.closeSubpath();
    p.drawPath(path);
  });
}

QIcon info(const QColor& color) {
  return paint(color, [](QPainter& p) {
    p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
    p.drawLine(QPointF(10, 9), QPointF(10, 14));
    // The round cap turns a single point into a dot as wide as the pen, 1.7 units.
    p.drawPoint(QPointF(10, 6.3));
  });
}

QIcon help(const QColor& color) {
  return paint(color, [](QPainter& p) {
    p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
    QPainterPath hook;
    hook.moveTo(7.5, 8);
    hook.cubicTo(7.5, 4.5, 12.5, 4.5, 12.5, 8);
    hook.cubicTo(12.5, 10, 10, 10, 10, 12);
    p.drawPath(hook);
    p.drawPoint(QPointF(10, 14.5));
  });
}

QLabel* label(const QIcon& icon, int size) {
  // Created without a parent, so the caller must give it one, usually through a layout.
  auto* l = new QLabel;
  l->setPixmap(icon.pixmap(size, size));
  l->setFixedSize(size, size);
  l->setStyleSheet(QStringLiteral("background: transparent;"));
  return l;
}

}  // namespace lumaphore::app::icons
