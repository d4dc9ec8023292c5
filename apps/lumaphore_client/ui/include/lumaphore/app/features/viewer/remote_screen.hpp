#pragma once

// The picture side of the viewer: the video in a box of its own aspect
// ratio with the host pointer over it and the pointer capture around both,
// the viewport reported to the engine once the area has been stable for
// 500 ms (and corrected once when the host's picture keeps another shape),
// the connection statistics, and full screen while the viewer is open.

#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/app/engine/types.hpp"
#include "lumaphore/app/features/viewer/remote_mouse_capture.hpp"
#include "lumaphore/toolkit/observable.hpp"
#include "lumaphore/toolkit/scheduler.hpp"
#include "lumaphore/toolkit/window.hpp"

class QLabel;

namespace lumaphore::app {

class HostCursor;

using FrameSizeReader = std::function<std::optional<QSizeF>()>;
using ViewportReporter = std::function<void(std::uint32_t, std::uint32_t, std::uint16_t)>;

// The engine's decoded frame size.
std::optional<QSizeF> engineFrameSize();
// Sends the viewport without waiting; its error is dropped.
void engineReportViewport(std::uint32_t width, std::uint32_t height, std::uint16_t scale);

class RemoteScreen : public QWidget {
 public:
  static constexpr toolkit::Duration kPollPeriod = std::chrono::milliseconds(250);
  static constexpr toolkit::Duration kReportDelay = std::chrono::milliseconds(500);
  static constexpr double kMismatchLimit = 0.12;
  static constexpr int kMismatchPolls = 8;

  RemoteScreen(toolkit::Scheduler& scheduler, QWidget* content, FrameSizeReader frameSizeReader,
               ViewportReporter viewportReporter, HostCursor& cursor, MouseSender send, QWidget* parent = nullptr);
  ~RemoteScreen() override;

  // `showVideo`: the content is the host's picture (else a status screen).
  void configure(bool inputEnabled, bool showVideo, bool hasTexture);
  // Replaces the content (the old one is deleted).
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  RemoteMouseCapture* capture() const { return capture_; }
  // Test support: the device pixel ratio to use instead of the widget's.
  void setDevicePixelRatioOverride(std::optional<double> dpr) { dprOverride_ = dpr; }

  const std::optional<QSizeF>& frameSize() const { return frameSize_; }
  bool polling() const { return pollTimer_.is_active(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Report {
    QSizeF size;
    int scale = 0;
    bool operator==(const Report&) const = default;
  };
  void showPicture(bool shown);
  void syncFramePolling();
  void poll();
  void relayout();
  void scheduleReport(QSizeF size, double dpr);
  void checkAspectMismatch(const std::optional<QSizeF>& frame);
  void report(const Report& r);

  toolkit::Scheduler& scheduler_;
  FrameSizeReader frameSizeReader_;
  ViewportReporter viewportReporter_;
  QWidget* stack_;
  QWidget* content_ = nullptr;
  QWidget* overlay_;
  RemoteMouseCapture* capture_ = nullptr;
  bool showVideo_ = false;
  bool hasTexture_ = false;
  std::optional<double> dprOverride_;
  std::optional<QSizeF> frameSize_;
  toolkit::Timer pollTimer_;
  std::optional<Report> lastReport_;
  toolkit::Timer reportTimer_;
  bool resent_ = false;
  int mismatchPolls_ = 0;
};

// ---- statistics ----

struct StatsReading {
  std::uint64_t framesDecoded = 0;
  std::int64_t decodeLatencyUs = 0;
  std::optional<engine::VideoLatency> latency;
  engine::VideoLink link;
  std::optional<engine::VideoDisplayTiming> displayTiming;
};

// One reading from the engine.
StatsReading readEngineStats();
// The overlay's lines for `reading` and the frames of the last second.
std::vector<std::string> statsLines(std::optional<std::int64_t> fps, const StatsReading& reading);

// Plain text in lines whose digits each take the width of the widest digit
// (tabular figures): a number keeps its width while its value changes.
class TabularText : public QWidget {
 public:
  explicit TabularText(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal lineWidth(const QString& line) const;
  QString text_;
};

class ConnectionStatsOverlay : public QWidget {
 public:
  static constexpr toolkit::Duration kPeriod = std::chrono::seconds(1);
  ConnectionStatsOverlay(toolkit::Scheduler& scheduler, std::function<StatsReading()> reader,
                         QWidget* parent = nullptr);
  QString text() const;

 private:
  void pollOnce();
  std::function<StatsReading()> reader_;
  StatsReading last_;
  std::optional<std::int64_t> fps_;
  TabularText* label_;
  toolkit::Timer timer_;
};

// ---- full screen ----

// Full screen while the viewer is open; follows the window's own changes.
class DesktopFullScreen : public QObject {
 public:
  DesktopFullScreen(toolkit::WindowManager* window, QObject* parent = nullptr);
  ~DesktopFullScreen() override;
  toolkit::Observable<bool>& fullScreen() { return fullScreen_; }
  void toggle();

 private:
  void apply(bool value);
  toolkit::WindowManager* window_;
  toolkit::Observable<bool> fullScreen_{true};
  toolkit::Subscription events_;
};

}  // namespace lumaphore::app
