// The host pointer: shapes and their cache, who wins the position, the
// fallback arrow, and the stream from the engine.

#include <QBuffer>
#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>

#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/toolkit/screenshot.hpp"
#include "viewer_test_support.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;

// Feeds frames to the host pointer model and checks what it offers to the overlay that paints it.
// A shape frame brings an id and perhaps PNG bytes, which are decoded and cached under that id; a
// move frame brings a position, and a frame with neither resets the model. A position is given out
// once there is a shape, and local moves compete with host reports by time, read from the fake
// clock. The overlay tests check pixels in a grabbed picture or the regions that get repainted.
std::vector<std::uint8_t> png_of(QColor colour, QSize size = {4, 4}) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {bytes.begin(), bytes.end()};
}

// The shape is declared as 16 by 16 whatever the PNG measures. Passing nullopt for png sends the
// id alone, as for a shape the receiver should already hold.
engine::HostCursorFrame shape_frame(std::int64_t id, std::optional<std::vector<std::uint8_t>> png,
                                    int hx = 0, int hy = 0) {
  engine::HostCursorFrame f;
  f.shape = engine::HostCursorShape{id, std::move(png), 16, 16, static_cast<std::uint16_t>(hx),
                                    static_cast<std::uint16_t>(hy)};
  return f;
}
// The coordinates are fractions of the picture: 0.5 on an overlay 200 wide is x 100.
engine::HostCursorFrame move_frame(double x, double y, bool visible = true) {
  engine::HostCursorFrame f;
  f.position = engine::HostCursorPosition{x, y, visible};
  return f;
}

class HostCursorTest : public testing::ViewerTest {
 protected:
  // Reads the scheduler's clock, so time passes for it only through scheduler.advance().
  HostCursor cursor{&scheduler.clock()};
};

TEST_F(HostCursorTest, NothingShownWithoutAShape) {
  cursor.onFrame(move_frame(0.5, 0.5));
  EXPECT_FALSE(cursor.hasShape());
  EXPECT_FALSE(cursor.position());
}

TEST_F(HostCursorTest, ShapeThenPositionAndCachedShapeWithoutBytes) {
  int notified = 0;
  auto sub = cursor.listen([&] { ++notified; });
  cursor.onFrame(shape_frame(7, png_of(Qt::red), 2, 3));
  ASSERT_TRUE(cursor.hasShape());
  ASSERT_TRUE(cursor.image());
  EXPECT_EQ(cursor.image()->pixelColor(0, 0), QColor(Qt::red));
  EXPECT_EQ(cursor.hotspot(), QPointF(2, 3));
  // This size comes from the frame; the decoded image is just 4 by 4.
  EXPECT_EQ(cursor.size(), QSizeF(16, 16));
  cursor.onFrame(shape_frame(8, png_of(Qt::blue)));
  // Back to 7 without bytes: red must come from the cache, not blue from the shape shown last.
  cursor.onFrame(shape_frame(7, std::nullopt));
  ASSERT_TRUE(cursor.image());
  EXPECT_EQ(cursor.image()->pixelColor(0, 0), QColor(Qt::red));
  cursor.onFrame(move_frame(0.25, 0.75));
  EXPECT_EQ(cursor.position(), QPointF(0.25, 0.75));
  // One notification for each of the four frames so far: shapes 7, 8 and 7 again, then the move.
  EXPECT_EQ(notified, 4);
  cursor.onFrame(move_frame(0.25, 0.75, false));
  EXPECT_FALSE(cursor.position());
}

TEST_F(HostCursorTest, CacheKeepsSixtyFourEvictingTheOldestInserted) {
  for (int id = 1; id <= 64; ++id) cursor.onFrame(shape_frame(id, png_of(Qt::green)));
  EXPECT_EQ(cursor.cachedCount(), 64u);
  cursor.onFrame(shape_frame(1, png_of(Qt::green)));  // storing again keeps its place
  // The 65th id needs room. Insertion order is still 1 to 64, so 1 goes although it was stored
  // most recently; had the repeat refreshed it, 2 would be gone instead.
  cursor.onFrame(shape_frame(65, png_of(Qt::green)));
  EXPECT_EQ(cursor.cachedCount(), 64u);
  EXPECT_FALSE(cursor.isCached(1));
  EXPECT_TRUE(cursor.isCached(2));
  EXPECT_TRUE(cursor.isCached(65));
}

TEST_F(HostCursorTest, ResetDuringADecodeShowsNothingButCachesTheImage) {
  toolkit::Promise<Result<QImage, std::string>> pending;
  // A decoder that answers when the test says so, which leaves room to put the reset between
  // request and result.
  HostCursor slow(&scheduler.clock(), [&](std::vector<std::uint8_t>) { return pending.future(); });
  slow.onFrame(shape_frame(3, png_of(Qt::red)));
  EXPECT_FALSE(slow.hasShape());
  slow.onFrame({});  // reset
  QImage image(2, 2, QImage::Format_ARGB32);
  image.fill(Qt::red);
  // The image arrives after the reset. It must not bring the pointer back, but it is kept under id
  // 3.
  pending.complete(Result<QImage, std::string>(image));
  EXPECT_FALSE(slow.hasShape());
  EXPECT_FALSE(slow.image());
  EXPECT_TRUE(slow.isCached(3));
}

TEST_F(HostCursorTest, UndecodableBytesGiveTheArrowWithoutHotspotShift) {
  cursor.onFrame(shape_frame(9, std::vector<std::uint8_t>{1, 2, 3}, 5, 5));
  EXPECT_TRUE(cursor.hasShape());
  EXPECT_FALSE(cursor.image());
  ASSERT_EQ(console.size(), 1u);
  // rfind() with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(console[0].rfind("host pointer image not decoded: ", 0), 0u);
  cursor.onFrame(move_frame(0.5, 0.5));
  HostCursorOverlay overlay(cursor);
  overlay.resize(200, 100);
  const QImage picture = toolkit::grab_widget(overlay);
  // The arrow's tip sits at (100, 50): black just inside it, nothing above-left.
  EXPECT_EQ(picture.pixelColor(102, 60), QColor(Qt::black));
  EXPECT_EQ(picture.pixelColor(105, 58), QColor(Qt::black));
  // Moved by the hotspot (5, 5), the tip would sit at (95, 45), right beside this pixel. Its being
  // clear shows that the arrow ignores the hotspot.
  EXPECT_EQ(qAlpha(picture.pixel(96, 46)), 0);
  EXPECT_EQ(qAlpha(picture.pixel(99, 72)), 0);
}

TEST_F(HostCursorTest, ImageDrawnAtPointMinusHotspotUnscaled) {
  cursor.onFrame(shape_frame(4, png_of(Qt::red, {16, 16}), 8, 8));
  cursor.onFrame(move_frame(0.5, 0.5));
  HostCursorOverlay overlay(cursor);
  overlay.resize(400, 200);
  const QImage picture = toolkit::grab_widget(overlay);
  // The point is (200, 100); less the hotspot (8, 8) the image covers 192 to 207 across and 92 to
  // 107 down. The samples lie one pixel inside two corners and a few pixels outside them.
  EXPECT_EQ(picture.pixelColor(193, 93), QColor(Qt::red));
  EXPECT_EQ(picture.pixelColor(206, 106), QColor(Qt::red));
  EXPECT_EQ(qAlpha(picture.pixel(190, 90)), 0);
  EXPECT_EQ(qAlpha(picture.pixel(210, 110)), 0);
}

// Records the regions of a widget's paint events.
class PaintSpy : public QObject {
 public:
  // Returning false lets the event through, so the widget still paints. Regions add up until the
  // test clears them.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
  QRegion painted;
};

// The rectangles of a QRegion don't overlap, so their areas can simply be added.
qint64 areaOf(const QRegion& region) {
  qint64 area = 0;
  for (const QRect& r : region) area += qint64(r.width()) * r.height();
  return area;
}

TEST_F(HostCursorTest, AMoveRepaintsOnlyWhereThePointerWasAndIs) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> png;  // none: the fallback arrow
  };
  const Case cases[] = {{"image", png_of(Qt::red, {16, 16})}, {"arrow", std::vector<std::uint8_t>{1, 2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same cursor, so the shape and position of the previous one are dropped
    // first.
    cursor.reset();
    cursor.onFrame(shape_frame(4, c.png, 8, 8));
    cursor.onFrame(move_frame(0.25, 0.25));
    QWidget window;
    window.resize(800, 600);
    auto* overlay = new HostCursorOverlay(cursor, &window);
    overlay->resize(800, 600);
    window.show();
    // Gets the first full paint done before the spy is installed; otherwise the whole widget would
    // count as repainted.
    QCoreApplication::processEvents();
    PaintSpy spy;
    overlay->installEventFilter(&spy);
    cursor.onFrame(move_frame(0.75, 0.75));
    QCoreApplication::processEvents();
    ASSERT_FALSE(spy.painted.isEmpty());
    // Where it was (200, 150) and where it is (600, 450), and little else.
    EXPECT_TRUE(spy.painted.contains(QPoint(203, 153)));
    EXPECT_TRUE(spy.painted.contains(QPoint(603, 453)));
    // Lies halfway between the two places, so a single rectangle spanning both would fail here.
    EXPECT_FALSE(spy.painted.contains(QPoint(400, 300)));
    // Allows 30 by 30 pixels for each place, 1800 in total out of the overlay's 480000.
    EXPECT_LT(areaOf(spy.painted), 2 * 30 * 30);
    // The pointer leaves the picture: only its old place is repainted.
    spy.painted = QRegion();
    cursor.onFrame(move_frame(0, 0, false));
    QCoreApplication::processEvents();
    EXPECT_TRUE(spy.painted.contains(QPoint(603, 453)));
    EXPECT_LT(areaOf(spy.painted), 30 * 30);
  }
}

TEST_F(HostCursorTest, LocalWinsForThreeHundredMillisecondsThenNewerHost) {
  // An id that was never sent with bytes still counts as a shape; without one, position() would
  // stay empty throughout.
  cursor.onFrame(shape_frame(1, std::nullopt));
  cursor.localMoved(0.1, 0.1);
  EXPECT_EQ(cursor.localPointer().value(), QPointF(0.1, 0.1));
  scheduler.advance(100ms);
  cursor.hostMoved(true, 0.9, 0.9);
  EXPECT_EQ(cursor.position(), QPointF(0.1, 0.1));
  scheduler.advance(199ms);
  EXPECT_EQ(cursor.position(), QPointF(0.1, 0.1));
  // Now 300 ms after the local move. The host's report from 100 ms is newer than that move, so it
  // takes over; at 299 ms it was still held back.
  scheduler.advance(1ms);
  EXPECT_EQ(cursor.position(), QPointF(0.9, 0.9));
  // A later local move wins again; an older host report does not take over.
  cursor.localMoved(0.2, 0.2);
  // The local move came at 300 ms and the host's last report at 100 ms. Even long after the 300 ms
  // have run out, the newer one stays.
  scheduler.advance(1s);
  EXPECT_EQ(cursor.position(), QPointF(0.2, 0.2));
  // Leaving hands the position to the host at once, however old its report, while localPointer()
  // keeps the last local point.
  cursor.localLeft();
  EXPECT_EQ(cursor.position(), QPointF(0.9, 0.9));
  EXPECT_EQ(cursor.localPointer().value(), QPointF(0.2, 0.2));
}

TEST_F(HostCursorTest, HiddenHostWithoutRecentLocalMovePaintsNothing) {
  cursor.onFrame(shape_frame(1, std::nullopt));
  cursor.onFrame(move_frame(0.5, 0.5, false));
  EXPECT_FALSE(cursor.position());
}

TEST_F(HostCursorTest, InstalledOnceFromTheEngineStream) {
  // hostCursor() is shared between tests, so it is reset before use and again at the end.
  resetHostCursorForTests();
  installHostCursor();
  installHostCursor();
  // The second install must not subscribe again, or each frame would be handled twice.
  EXPECT_EQ(fake->calls.hostCursorStream.size(), 1u);
  fake->streams.hostCursorStream.add(shape_frame(5, std::nullopt));
  fake->streams.hostCursorStream.add(move_frame(0.3, 0.4));
  EXPECT_TRUE(hostCursor().hasShape());
  EXPECT_EQ(hostCursor().position(), QPointF(0.3, 0.4));
  fake->streams.hostCursorStream.add({});
  EXPECT_FALSE(hostCursor().hasShape());
  resetHostCursorForTests();
}

}  // namespace
}  // namespace lumaphore::app
