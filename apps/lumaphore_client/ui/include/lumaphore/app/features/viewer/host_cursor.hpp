#pragma once

// The host's mouse pointer as the viewer shows it: the pointer images the
// host sent (decoded once per shape id, at most 64 kept), where the pointer
// is (the host's report, or the local pointer for 300 ms after each local
// move), and the layer that paints it over the video.

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/app/engine/types.hpp"
#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/observable.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

class QPainter;

namespace lumaphore::app {

class HostCursor : public toolkit::Listenable {
 public:
  static constexpr std::size_t maxCachedShapes = 64;
  // The local pointer wins for this long after each local move.
  static constexpr toolkit::Duration kLocalWins = std::chrono::milliseconds(300);

  // Decodes pointer image bytes; may complete later.
  using Decoder = std::function<toolkit::Future<Result<QImage, std::string>>(std::vector<std::uint8_t>)>;
  // Decodes at once with Qt's image readers.
  static toolkit::Future<Result<QImage, std::string>> decodeNow(std::vector<std::uint8_t> bytes);

  explicit HostCursor(const toolkit::Clock* clock = nullptr, Decoder decoder = {});
  ~HostCursor() override;

  // One frame of the engine's host cursor stream.
  void onFrame(const engine::HostCursorFrame& frame);
  toolkit::Task<void> hostShape(QPointF hotspot, std::int64_t shapeId, std::optional<std::vector<std::uint8_t>> png,
                                QSizeF size);
  void hostMoved(bool visible, double x, double y);
  void localMoved(double x, double y);
  void localLeft();
  void reset();

  // Where the pointer is shown (0..1 of the video), or nothing.
  std::optional<QPointF> position() const;

  bool hasShape() const { return hasShape_; }
  const std::optional<QImage>& image() const { return image_; }
  QSizeF size() const { return size_; }
  QPointF hotspot() const { return hotspot_; }
  toolkit::Observable<std::optional<QPointF>>& localPointer() { return localPointer_; }
  bool isCached(std::int64_t shapeId) const { return images_.count(shapeId) != 0; }
  std::size_t cachedCount() const { return images_.size(); }

  // Replaces the clock (the process's instance is made before the scheduler).
  void setClock(const toolkit::Clock* clock) { clock_ = clock; }

 private:
  toolkit::TimePoint now() const;
  void cache(std::int64_t id, QImage image);
  void changed() { notify(); }

  const toolkit::Clock* clock_;
  Decoder decoder_;
  std::map<std::int64_t, QImage> images_;
  std::list<std::int64_t> insertion_;
  std::uint64_t shapeGeneration_ = 0;
  bool hasShape_ = false;
  std::optional<QImage> image_;
  QSizeF size_{12, 19};
  QPointF hotspot_{0, 0};
  std::optional<QPointF> hostPosition_;
  std::optional<toolkit::TimePoint> hostAt_;
  std::optional<QPointF> localPosition_;
  std::optional<toolkit::TimePoint> localAt_;
  toolkit::Observable<std::optional<QPointF>> localPointer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process's one host cursor.
HostCursor& hostCursor();
// Once per process: hands every frame of the engine's host cursor stream to hostCursor().
void installHostCursor();
// Test support: forget that the stream was subscribed and reset the model.
void resetHostCursorForTests();

// Paints `cursor` over an area of `area` logical pixels.
void paintHostCursor(QPainter& painter, const HostCursor& cursor, QSizeF area);
// The pixels paintHostCursor may touch over `area` (with a margin for
// anti-aliasing); empty when nothing is shown.
QRect hostCursorBounds(const HostCursor& cursor, QSizeF area);

// A layer over the video that paints the pointer and ignores pointer input.
// A move repaints where the pointer was and where it is, not the whole area.
class HostCursorOverlay : public QWidget {
 public:
  explicit HostCursorOverlay(HostCursor& cursor, QWidget* parent = nullptr);
  void setModel(HostCursor& cursor);
  HostCursor& model() const { return *cursor_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void cursorChanged();

  HostCursor* cursor_;
  toolkit::Subscription subscription_;
  QRect painted_;  // where the pointer was last drawn
};

}  // namespace lumaphore::app
