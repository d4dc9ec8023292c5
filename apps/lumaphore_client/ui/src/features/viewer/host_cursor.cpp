/*
 * Keeps a model of the remote host's mouse pointer and draws it over the picture. Frames from the
 * engine's stream enter through onFrame, which passes shapes and positions on separately, while
 * the mouse capture reports local moves. position() settles which of the two positions counts at
 * the moment it is asked. The overlay listens to the model and, on a change, repaints the
 * rectangles the pointer left and entered. Positions are fractions of the picture's area and
 * become pixels only when bounds or drawing are worked out.
 */
#include "lumaphore/app/features/viewer/host_cursor.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/engine/api/input.hpp"

namespace lumaphore::app {

toolkit::Future<Result<QImage, std::string>> HostCursor::decodeNow(std::vector<std::uint8_t> bytes) {
  QImage image;
  using R = Result<QImage, std::string>;
  if (bytes.empty() || !image.loadFromData(bytes.data(), static_cast<int>(bytes.size())) || image.isNull()) {
    return toolkit::Future<R>::ready(R(Err(std::string("the bytes are not an image"))));
  }
  return toolkit::Future<R>::ready(R(std::move(image)));
}

HostCursor::HostCursor(const toolkit::Clock* clock, Decoder decoder)
    : clock_(clock), decoder_(decoder ? std::move(decoder) : Decoder(&HostCursor::decodeNow)) {}

// A decode still pending in hostShape checks this flag when it resumes, so it ends without
// touching the destroyed model.
HostCursor::~HostCursor() { *alive_ = false; }

toolkit::TimePoint HostCursor::now() const { return (clock_ ? *clock_ : toolkit::steady_clock()).now(); }

void HostCursor::onFrame(const engine::HostCursorFrame& frame) {
  // A frame with neither part starts the model over; a frame with just one part leaves the other
  // as it was.
  if (!frame.shape && !frame.position) {
    reset();
    return;
  }
  if (frame.shape) {
    const auto& s = *frame.shape;
    (void)hostShape(QPointF(s.hotspot_x, s.hotspot_y), s.shape_id, s.png, QSizeF(s.width, s.height));
  }
  if (frame.position) hostMoved(frame.position->visible, frame.position->x, frame.position->y);
}

// Takes the image from the cache by id, or else decodes png, then publishes image, size and
// hotspot under a single changed(). With an uncached id and no png, or with bytes that do not
// decode, the shape still counts as known but has no image, and paintHostCursor falls back to its
// arrow.
toolkit::Task<void> HostCursor::hostShape(QPointF hotspot, std::int64_t shapeId,
                                          std::optional<std::vector<std::uint8_t>> png, QSizeF size) {
  // Taken before the await: a later call or reset() raises the counter, so the comparison after
  // the decode tells whether this shape is still the latest.
  const std::uint64_t generation = ++shapeGeneration_;
  std::weak_ptr<bool> alive = alive_;
  std::optional<QImage> image;
  if (auto it = images_.find(shapeId); it != images_.end()) {
    image = it->second;
  } else if (png) {
    auto pending = decoder_(*png);
    auto decoded = co_await pending;
    if (alive.expired() || !*alive.lock()) co_return;
    if (decoded.ok()) {
      image = decoded.value();
    } else {
      console_log("host pointer image not decoded: " + decoded.error());
    }
  }
  if (generation != shapeGeneration_) {
    // A newer shape or a reset came during the decode: it wins.
    if (image) cache(shapeId, *image);
    co_return;
  }
  if (image) cache(shapeId, *image);
  hasShape_ = true;
  image_ = image;
  size_ = size;
  hotspot_ = hotspot;
  changed();
}

// Evicts by first insertion, not by last use, and keeps the same ids in images_ and insertion_.
// With a limit of 2 and ids 1 and 2 stored, storing 1 again replaces it in place, and storing 3
// then drops 1.
void HostCursor::cache(std::int64_t id, QImage image) {
  if (auto it = images_.find(id); it != images_.end()) {
    it->second = std::move(image);  // keeps its place
    return;
  }
  while (images_.size() >= maxCachedShapes && !insertion_.empty()) {
    images_.erase(insertion_.front());
    insertion_.pop_front();
  }
  images_.emplace(id, std::move(image));
  insertion_.push_back(id);
}

void HostCursor::hostMoved(bool visible, double x, double y) {
  hostPosition_ = visible ? std::optional<QPointF>(QPointF(x, y)) : std::nullopt;
  hostAt_ = now();
  // Without a shape position() returns nothing, so there is nothing to redraw; the stored position
  // is used once a shape arrives.
  if (hasShape_) changed();
}

void HostCursor::localMoved(double x, double y) {
  localPosition_ = QPointF(x, y);
  localAt_ = now();
  localPointer_.set(QPointF(x, y));
  if (hasShape_) changed();
}

void HostCursor::localLeft() {
  if (!localPosition_) return;
  localPosition_.reset();
  localAt_.reset();
  if (hasShape_) changed();
}

// Decoded images stay cached, so a later frame that names a known id without its bytes still finds
// its picture.
void HostCursor::reset() {
  ++shapeGeneration_;
  hasShape_ = false;
  image_.reset();
  hostPosition_.reset();
  hostAt_.reset();
  localPosition_.reset();
  localAt_.reset();
  localPointer_.set(std::nullopt);
  changed();
}

// The local pointer wins for kLocalWins after its last move, which hides the host's delayed echo
// of it; after that the later of the two wins. With 300 ms, a local move at 0 and a host move at
// 100 give the local position at 200 and the host's from 300 on. If the host hid its pointer in
// that later move, the result is empty.
std::optional<QPointF> HostCursor::position() const {
  if (!hasShape_) return std::nullopt;
  if (!localPosition_ || !localAt_) return hostPosition_;
  if (now() - *localAt_ < kLocalWins || !hostAt_) return localPosition_;
  return *hostAt_ > *localAt_ ? hostPosition_ : localPosition_;
}

namespace {
struct InstalledHostCursor {
  bool done = false;
  toolkit::Subscription subscription;
};
InstalledHostCursor& installed_host_cursor() {
  static InstalledHostCursor i;
  return i;
}
}  // namespace

HostCursor& hostCursor() {
  static HostCursor cursor;
  return cursor;
}

void installHostCursor() {
  auto& i = installed_host_cursor();
  if (i.done) return;
  i.done = true;
  i.subscription = engine::api::hostCursorStream().listen(
      [](const engine::HostCursorFrame& frame) { hostCursor().onFrame(frame); });
}

void resetHostCursorForTests() {
  installed_host_cursor().subscription.reset();
  installed_host_cursor().done = false;
  hostCursor().reset();
  hostCursor().setClock(nullptr);
}

void paintHostCursor(QPainter& painter, const HostCursor& cursor, QSizeF area) {
  const auto position = cursor.position();
  if (!position) return;
  // A position of (0.5, 0.25) in an 800 x 600 area is the point (400, 150); with a hotspot of (4,
  // 4) the image's corner goes to (396, 146).
  const QPointF point(position->x() * area.width(), position->y() * area.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (cursor.image()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(point - cursor.hotspot(), cursor.size()), *cursor.image());
  } else {
    static const QPointF offsets[] = {{0, 0}, {0, 17}, {4.5, 13}, {7.5, 19}, {10, 18}, {7, 12}, {12.5, 12}};
    QPainterPath arrow;
    arrow.moveTo(point + offsets[0]);
    for (std::size_t i = 1; i < std::size(offsets); ++i) arrow.lineTo(point + offsets[i]);
    arrow.closeSubpath();
    painter.fillPath(arrow, Qt::black);
    painter.strokePath(arrow, QPen(Qt::white, 1.2));
  }
  painter.restore();
}

// Must cover whatever paintHostCursor draws for the same cursor and area, since the overlay clears
// old pointers by this rectangle. A change to the arrow's offsets or pen there needs the matching
// change here.
QRect hostCursorBounds(const HostCursor& cursor, QSizeF area) {
  const auto position = cursor.position();
  if (!position) return {};
  const QPointF point(position->x() * area.width(), position->y() * area.height());
  // The fallback arrow spans (0, 0)..(12.5, 19) from its tip, plus its stroke.
  const QRectF drawn = cursor.image() ? QRectF(point - cursor.hotspot(), cursor.size())
                                      : QRectF(point, QSizeF(12.5, 19));
  // Rounds outwards to whole pixels, then adds 2 on each side for the stroke and the smoothed
  // edges.
  return drawn.toAlignedRect().adjusted(-2, -2, 2, 2);
}

HostCursorOverlay::HostCursorOverlay(HostCursor& cursor, QWidget* parent) : QWidget(parent), cursor_(nullptr) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setObjectName(QStringLiteral("host-cursor"));
  setModel(cursor);
}

void HostCursorOverlay::setModel(HostCursor& cursor) {
  if (cursor_ == &cursor) return;
  cursor_ = &cursor;
  subscription_ = cursor.listen([this] { cursorChanged(); });
  painted_ = hostCursorBounds(*cursor_, QSizeF(size()));
  update();
}

// painted_ is where the pointer may still be on screen, so it is repainted along with the new
// place; otherwise a trail would remain.
void HostCursorOverlay::cursorChanged() {
  const QRect now = hostCursorBounds(*cursor_, QSizeF(size()));
  if (now == painted_) {
    if (!now.isEmpty()) update(now);  // a new shape at the same place
    return;
  }
  if (!painted_.isEmpty()) update(painted_);
  if (!now.isEmpty()) update(now);
  painted_ = now;
}

void HostCursorOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  painted_ = hostCursorBounds(*cursor_, QSizeF(size()));
}

void HostCursorOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintHostCursor(painter, *cursor_, QSizeF(size()));
  // Which position wins may change with time alone (the local pointer's
  // 300 ms): the next change then clears wherever the pointer was drawn.
  const QRect drawn = hostCursorBounds(*cursor_, QSizeF(size()));
  if (!drawn.isEmpty()) painted_ = painted_.isEmpty() ? drawn : painted_.united(drawn);
}

}  // namespace lumaphore::app
