/*
 * Draws line icons in code, in whatever colour the caller asks for, and hands them out as QIcon.
 * The icon functions pass a name, the colour and a drawing callback to paint(), which looks in a
 * process-wide cache first and runs the callback only on a miss, once per scale. A callback starts
 * with a round-capped outline pen in the colour and no brush, and changes them itself where it
 * needs fills. The cache is shared state without a lock. The last functions map a platform string
 * to an icon, test an icon for visible pixels and put one into a label.
 */
#include "lumaphore/ui/icons.hpp"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <QImage>

#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

namespace lumaphore::ui::icons {

namespace {

// Icons already drawn, by name and colour. Qt keeps every size an icon is
// shown at in its global pixmap cache, under the key of the pixmap it was
// made from, until that cache is full (10 MB): an icon drawn afresh for each
// screen built (the device list after every session, the viewer's toolbar)
// left new copies there each time, and the heap grew with every session.
// The same icon handed out again finds its copies. Bounded, should a caller
// vary the colour without end; emptied as the application object goes
// (pixmaps need it). Used on the window's thread only, as pixmaps are.
constexpr std::size_t kMaxDrawnIcons = 256;

struct DrawnIcons {
  // The name half of the key is a view, not a copy, so the characters must outlive the entry; the
  // callers here pass string literals, which last as long as the process. The colour half includes
  // alpha, so one hue at two opacities makes two entries.
  std::map<std::pair<std::string_view, QRgb>, QIcon> icons;
  // True while forgetDrawnIcons() is queued for the current application object, which keeps it
  // from being queued twice.
  bool forgotten_at_exit = false;  // registered with the application object
};

// Allocated on first use and not deleted, so no static destructor touches pixmaps after the
// application object is gone; forgetDrawnIcons() empties the map before that.
DrawnIcons& drawnIcons() {
  static auto* drawn = new DrawnIcons();
  return *drawn;
}

// Run by Qt from the application object's destructor. Resetting the flag lets a second application
// object in the same process queue this routine again with its first icon.
void forgetDrawnIcons() {
  drawnIcons().icons.clear();
  drawnIcons().forgotten_at_exit = false;
}

// Paints on a 20 × 20 design grid, at 1× and 2×, once per name and colour.
QIcon paint(std::string_view name, const QColor& color, const std::function<void(QPainter&)>& draw) {
  auto& drawn = drawnIcons().icons;
  const std::pair key{name, color.rgba()};
  // A hit returns a copy sharing its data with the cached icon and skips `draw`, so a callback may
  // depend only on the name and the colour: two drawings under the same key would both show the
  // first one.
  if (const auto found = drawn.find(key); found != drawn.end()) return found->second;
  QIcon icon;
  // The painter's scale lets the same coordinates serve both pixmaps: a point at (10, 10) lands on
  // (20, 20) in the second. QIcon then picks the better fit for the size it is asked for.
  for (const int scale : {1, 2}) {
    QPixmap pixmap(kSize * scale, kSize * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(QPen(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p);
    // The painter has to be finished with the pixmap before the icon takes it.
    p.end();
    icon.addPixmap(pixmap);
  }
  // At the limit the whole map is emptied, not just one entry. Icons already handed out stay
  // valid, because QIcon is implicitly shared and their holders keep the data alive.
  if (drawn.size() >= kMaxDrawnIcons) drawn.clear();
  drawn.emplace(key, icon);
  // The exchange sets the flag and yields its old value, so only the first icon drawn queues the
  // routine.
  if (!std::exchange(drawnIcons().forgotten_at_exit, true)) qAddPostRoutine(forgetDrawnIcons);
  return icon;
}

// A filled disc without an outline. Save and restore give the caller its pen and brush back, so
// strokes drawn afterwards keep the outline pen.
void dot(QPainter& p, const QColor& color, QPointF at, qreal radius) {
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(at, radius, radius);
  p.restore();
}

// A screen on a stand: the outline shared by the desktop icons.
void monitor(QPainter& p) {
  p.drawRoundedRect(QRectF(2, 3, 16, 11), 1.5, 1.5);
  p.drawLine(QPointF(8.5, 14), QPointF(8, 17));
  p.drawLine(QPointF(11.5, 14), QPointF(12, 17));
  p.drawLine(QPointF(6, 17), QPointF(14, 17));
}

}  // namespace

QIcon signIn(const QColor& color) {
  return paint("signIn", color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{11, 3}, {17, 3}, {17, 17}, {11, 17}});
    p.drawLine(QPointF(3, 10), QPointF(12, 10));
    p.drawPolyline(QPolygonF{{9, 7}, {12, 10}, {9, 13}});
  });
}

QIcon qrCode(const QColor& color) {
  return paint("qrCode", color, [color](QPainter& p) {
    for (const QPointF corner : {QPointF(2.5, 2.5), QPointF(12.5, 2.5), QPointF(2.5, 12.5)})
      p.drawRect(QRectF(corner, QSizeF(5, 5)));
    // From here on shapes are filled, not stroked. The four cells, 2.5 wide at 12 and 15.5, leave
    // a gap of 1 between them.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (const QPointF cell : {QPointF(12, 12), QPointF(15.5, 15.5), QPointF(12, 15.5), QPointF(15.5, 12)})
      p.drawRect(QRectF(cell, QSizeF(2.5, 2.5)));
  });
}

QIcon hd(const QColor& color) {
  return paint("hd", color, [color](QPainter& p) {
    p.drawRoundedRect(QRectF(2, 4, 16, 12), 2.5, 2.5);
    QFont f;
    // A pixel size follows the painter's scale, so the letters keep their proportion to the frame
    // at both scales.
    f.setPixelSize(8);
    f.setBold(true);
    p.setFont(f);
    p.setPen(color);
    p.drawText(QRectF(2, 4, 16, 12), Qt::AlignCenter, QStringLiteral("HD"));
  });
}

QIcon equalizer(const QColor& color) {
  return paint("equalizer", color, [](QPainter& p) {
    p.drawLine(QPointF(5, 17), QPointF(5, 9));
    p.drawLine(QPointF(10, 17), QPointF(10, 3));
    p.drawLine(QPointF(15, 17), QPointF(15, 7));
  });
}

QIcon clipboard(const QColor& color) {
  return paint("clipboard", color, [](QPainter& p) {
    p.drawRoundedRect(QRectF(4, 4, 12, 14), 1.5, 1.5);
    p.drawRoundedRect(QRectF(7, 2, 6, 4), 1, 1);
    p.drawLine(QPointF(7, 10), QPointF(13, 10));
    p.drawLine(QPointF(7, 13.5), QPointF(11.5, 13.5));
  });
}

QIcon openInNew(const QColor& color) {
  return paint("openInNew", color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{9, 4}, {4, 4}, {4, 16}, {16, 16}, {16, 11}});
    p.drawLine(QPointF(9, 11), QPointF(16, 4));
    p.drawPolyline(QPolygonF{{11, 4}, {16, 4}, {16, 9}});
  });
}

QIcon chevronRight(const QColor& color) {
  return paint("chevronRight", color, [](QPainter& p) { p.drawPolyline(QPolygonF{{8, 5}, {13, 10}, {8, 15}}); });
}

QIcon removePerson(const QColor& color) {
  return paint("removePerson", color, [](QPainter& p) {
    p.drawEllipse(QPointF(8, 7), 3.2, 3.2);
    QPainterPath body;
    body.moveTo(2, 17);
    body.cubicTo(2, 12, 14, 12, 14, 17);
    p.drawPath(body);
    p.drawLine(QPointF(14, 9), QPointF(19, 9));
  });
}

QIcon document(const QColor& color) {
  return paint("document", color, [](QPainter& p) {
    p.drawPolygon(QPolygonF{{5, 2}, {12, 2}, {16, 6}, {16, 18}, {5, 18}});
    p.drawLine(QPointF(8, 10), QPointF(13, 10));
    p.drawLine(QPointF(8, 13.5), QPointF(13, 13.5));
  });
}

QIcon shield(const QColor& color) {
  return paint("shield", color, [](QPainter& p) {
    QPainterPath path;
    path.moveTo(10, 2);
    path.lineTo(17, 5);
    path.cubicTo(17, 11, 14, 16, 10, 18);
    path.cubicTo(6, 16, 3, 11, 3, 5);
    // The path has stopped at (3, 5); closing it draws the remaining edge back to (10, 2).
    path.closeSubpath();
    p.drawPath(path);
  });
}

QIcon info(const QColor& color) {
  return paint("info", color, [](QPainter& p) {
    p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
    p.drawLine(QPointF(10, 9), QPointF(10, 14));
    // With a round-capped pen a point shows as a disc as wide as the pen, 1.7.
    p.drawPoint(QPointF(10, 6.3));
  });
}

QIcon help(const QColor& color) {
  return paint("help", color, [](QPainter& p) {
    p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
    QPainterPath hook;
    hook.moveTo(7.5, 8);
    hook.cubicTo(7.5, 4.5, 12.5, 4.5, 12.5, 8);
    hook.cubicTo(12.5, 10, 10, 10, 10, 12);
    p.drawPath(hook);
    p.drawPoint(QPointF(10, 14.5));
  });
}

QIcon arrowBack(const QColor& color) {
  return paint("arrowBack", color, [](QPainter& p) {
    p.drawLine(QPointF(16, 10), QPointF(4, 10));
    p.drawPolyline(QPolygonF{{9, 5}, {4, 10}, {9, 15}});
  });
}

QIcon refresh(const QColor& color) {
  return paint("refresh", color, [](QPainter& p) {
    const QRectF circle(3.5, 3.5, 13, 13);
    QPainterPath arc;
    // Angles are degrees counter-clockwise from three o'clock. The arc runs from 40 to 325,
    // leaving 75 degrees open on the right. Its start, about (15, 5.8), is the corner of the
    // arrowhead below, so the two have to move together.
    arc.arcMoveTo(circle, 40);
    arc.arcTo(circle, 40, 285);
    p.drawPath(arc);
    p.drawPolyline(QPolygonF{{15, 2.2}, {15, 5.8}, {11.5, 5.2}});
  });
}

QIcon settings(const QColor& color) {
  return paint("settings", color, [](QPainter& p) {
    // Eight teeth round a ring.
    constexpr int kPoints = 32;
    QPolygonF gear;
    for (int k = 0; k < kPoints; ++k) {
      const double angle = (k + 0.5) * 2 * M_PI / kPoints;
      // Of every four points the first two lie on the outer radius and the next two on the inner
      // one, so 32 points give 8 teeth with flat tops.
      const double radius = (k % 4 < 2) ? 8.2 : 6.2;
      gear << QPointF(10 + radius * std::cos(angle), 10 + radius * std::sin(angle));
    }
    p.drawPolygon(gear);
    p.drawEllipse(QPointF(10, 10), 2.6, 2.6);
  });
}

QIcon logout(const QColor& color) {
  return paint("logout", color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{9, 3}, {3, 3}, {3, 17}, {9, 17}});
    p.drawLine(QPointF(8, 10), QPointF(17, 10));
    p.drawPolyline(QPolygonF{{13.5, 6.5}, {17, 10}, {13.5, 13.5}});
  });
}

QIcon moreVert(const QColor& color) {
  return paint("moreVert", color, [color](QPainter& p) {
    for (const double y : {4.5, 10.0, 15.5}) dot(p, color, QPointF(10, y), 1.7);
  });
}

QIcon check(const QColor& color) {
  return paint("check", color, [](QPainter& p) { p.drawPolyline(QPolygonF{{4, 10.5}, {8, 14.5}, {16, 5.5}}); });
}

QIcon fullScreen(const QColor& color) {
  return paint("fullScreen", color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{3, 7.5}, {3, 3}, {7.5, 3}});
    p.drawPolyline(QPolygonF{{12.5, 3}, {17, 3}, {17, 7.5}});
    p.drawPolyline(QPolygonF{{17, 12.5}, {17, 17}, {12.5, 17}});
    p.drawPolyline(QPolygonF{{7.5, 17}, {3, 17}, {3, 12.5}});
  });
}

QIcon fullScreenExit(const QColor& color) {
  return paint("fullScreenExit", color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{3, 7.5}, {7.5, 7.5}, {7.5, 3}});
    p.drawPolyline(QPolygonF{{12.5, 3}, {12.5, 7.5}, {17, 7.5}});
    p.drawPolyline(QPolygonF{{17, 12.5}, {12.5, 12.5}, {12.5, 17}});
    p.drawPolyline(QPolygonF{{7.5, 17}, {7.5, 12.5}, {3, 12.5}});
  });
}

QIcon linkOff(const QColor& color) {
  return paint("linkOff", color, [](QPainter& p) {
    // Two links pulled apart, struck through.
    p.drawPolyline(QPolygonF{{8, 6.5}, {5, 6.5}});
    QPainterPath left;
    left.moveTo(5, 6.5);
    left.cubicTo(0.5, 6.5, 0.5, 13.5, 5, 13.5);
    left.lineTo(8, 13.5);
    p.drawPath(left);
    QPainterPath right;
    right.moveTo(12, 6.5);
    right.lineTo(15, 6.5);
    right.cubicTo(19.5, 6.5, 19.5, 13.5, 15, 13.5);
    right.lineTo(12, 13.5);
    p.drawPath(right);
    p.drawLine(QPointF(4, 2.5), QPointF(16, 17.5));
  });
}

QIcon statistics(const QColor& color) {
  return paint("statistics", color, [color](QPainter& p) {
    p.drawPolyline(QPolygonF{{3, 3}, {3, 17}, {17, 17}});
    // Flat caps end the bars exactly at 14.5, clear of the axis at 17; the round caps of the
    // default pen would lengthen them by half the pen's width.
    p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(7, 14.5), QPointF(7, 10));
    p.drawLine(QPointF(11, 14.5), QPointF(11, 5.5));
    p.drawLine(QPointF(15, 14.5), QPointF(15, 8));
  });
}

QIcon chevronUp(const QColor& color) {
  return paint("chevronUp", color, [](QPainter& p) { p.drawPolyline(QPolygonF{{5, 12.5}, {10, 7.5}, {15, 12.5}}); });
}

QIcon desktopMac(const QColor& color) {
  return paint("desktopMac", color, [color](QPainter& p) {
    monitor(p);
    dot(p, color, QPointF(10, 11.8), 0.9);
  });
}

QIcon desktopWindows(const QColor& color) {
  return paint("desktopWindows", color, [color](QPainter& p) {
    monitor(p);
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // Panes of 2.6 with a gap of 0.8 span 7 to 13 across and 5.5 to 11.5 down, which centres them
    // on the screen drawn by monitor(), whose middle is (10, 8.5).
    for (const QPointF corner : {QPointF(7, 5.5), QPointF(10.4, 5.5), QPointF(7, 8.9), QPointF(10.4, 8.9)})
      p.drawRect(QRectF(corner, QSizeF(2.6, 2.6)));
    p.restore();
  });
}

QIcon computer(const QColor& color) {
  return paint("computer", color, [](QPainter& p) {
    p.drawRoundedRect(QRectF(4, 4, 12, 9), 1.2, 1.2);
    p.drawLine(QPointF(1.5, 16), QPointF(18.5, 16));
  });
}

QIcon phoneIphone(const QColor& color) {
  return paint("phoneIphone", color, [](QPainter& p) {
    p.drawRoundedRect(QRectF(6, 2, 8, 16), 2.2, 2.2);
    p.drawLine(QPointF(9, 4.3), QPointF(11, 4.3));
  });
}

QIcon phoneAndroid(const QColor& color) {
  return paint("phoneAndroid", color, [](QPainter& p) {
    p.drawRoundedRect(QRectF(5.5, 2, 9, 16), 1.2, 1.2);
    p.drawLine(QPointF(5.5, 4.8), QPointF(14.5, 4.8));
    p.drawLine(QPointF(5.5, 14.2), QPointF(14.5, 14.2));
  });
}

QIcon devices(const QColor& color) {
  return paint("devices", color, [](QPainter& p) {
    p.drawPolyline(QPolygonF{{12, 13}, {2, 13}, {2, 4}, {15, 4}, {15, 6.5}});
    p.drawLine(QPointF(4, 16), QPointF(11, 16));
    p.drawRoundedRect(QRectF(13, 8.5, 5, 8.5), 1, 1);
  });
}

// Accepts the same five strings as platform() below, compared exactly and case-sensitively. A
// platform added to one must be added to the other, or name and picture disagree. Any other
// string, the empty one included, falls back to "devices".
const char* platformIconName(const std::string& platform) {
  if (platform == "macos") return "desktop-mac";
  if (platform == "windows") return "desktop-windows";
  if (platform == "linux") return "computer";
  if (platform == "ios") return "phone-iphone";
  if (platform == "android") return "phone-android";
  return "devices";
}

QIcon platform(const std::string& platform, const QColor& color) {
  if (platform == "macos") return desktopMac(color);
  if (platform == "windows") return desktopWindows(color);
  if (platform == "linux") return computer(color);
  if (platform == "ios") return phoneIphone(color);
  if (platform == "android") return phoneAndroid(color);
  return devices(color);
}

// Renders the icon and stops at the first pixel that is not fully transparent. A null icon, or one
// that yields an empty pixmap, gives false.
bool paintsSomething(const QIcon& icon, int size) {
  if (icon.isNull()) return false;
  const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}

// The label comes back without a parent, so the caller owns it until it is put into a layout or
// given one. It holds a pixmap fixed at this moment: another colour or size needs a new label.
QLabel* label(const QIcon& icon, int size) {
  auto* l = new QLabel;
  l->setPixmap(icon.pixmap(size, size));
  l->setFixedSize(size, size);
  l->setStyleSheet(QStringLiteral("background: transparent;"));
  return l;
}

}  // namespace lumaphore::ui::icons
