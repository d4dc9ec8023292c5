/*
 * Shows the remote picture at its own aspect ratio with the host's pointer above it, and tells the
 * host how large the viewing area is. Polling reads the frame size; a change of it, of the widget
 * or of the configuration leads to relayout(), which places the capture widget and schedules a
 * viewport report. Later polls compare the frame's shape with the last report and repeat that
 * report once if they keep differing. Separate classes here show connection statistics in text
 * that keeps its digits aligned, and hold the window in full screen for as long as their object
 * lives.
 */
#include "lumaphore/app/features/viewer/remote_screen.hpp"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/app/engine/api/video.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"

namespace lumaphore::app {

namespace {

// The content and the pointer layer, filling the same area.
class Stack : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void resizeEvent(QResizeEvent*) override {
    // Direct children only: anything deeper is placed by its own parent.
    for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
  }
};

// Handles 0 or 1 decimals, as the scale is 1 or 10. Rounding before printing makes 2.5 read "3",
// where printf alone would usually give "2", and a result of minus zero is printed without its
// sign.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const double scale = decimals == 0 ? 1 : 10;
  const double rounded = std::round(value * scale) / scale;  // halves away from zero
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, rounded == 0 ? 0.0 : rounded);
  return buffer;
}

}  // namespace

// Empty both when the call fails and when the engine has no frame size yet; callers treat the two
// alike.
std::optional<QSizeF> engineFrameSize() {
  auto r = engine::api::videoFrameSize();
  if (!r.ok() || !r.value()) return std::nullopt;
  return QSizeF(r.value()->width, r.value()->height);
}

void engineReportViewport(std::uint32_t width, std::uint32_t height, std::uint16_t scale) {
  (void)engine::api::sendViewport({.width = width, .height = height, .scale = scale});
}

RemoteScreen::RemoteScreen(toolkit::Scheduler& scheduler, QWidget* content, FrameSizeReader frameSizeReader,
                           ViewportReporter viewportReporter, HostCursor& cursor, MouseSender send, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      frameSizeReader_(std::move(frameSizeReader)),
      viewportReporter_(std::move(viewportReporter)) {
  setObjectName(QStringLiteral("remote-screen"));
  stack_ = new Stack;
  overlay_ = new HostCursorOverlay(cursor, stack_);
  // The capture widget takes the stack into its layout, so placing the capture in relayout() also
  // sizes the content and the pointer layer. Content set later is picked up by the capture's child
  // tracking.
  capture_ = new RemoteMouseCapture(true, stack_, std::move(send), this);
  showPicture(false);
  setContent(content);
  syncFramePolling();
}

RemoteScreen::~RemoteScreen() = default;

// Takes ownership: the previous content is deleted, and the new one becomes a child of the stack.
void RemoteScreen::setContent(QWidget* content) {
  if (content_ == content) return;
  delete content_;
  content_ = content;
  if (content_) {
    content_->setParent(stack_);
    content_->setGeometry(stack_->rect());
    // Changing a widget's parent hides it, so it has to be shown again.
    content_->show();
  }
  // A newly added child lies on top of its siblings, which would cover the pointer.
  overlay_->raise();
}

void RemoteScreen::configure(bool inputEnabled, bool showVideo, bool hasTexture) {
  capture_->setInputEnabled(inputEnabled);
  showPicture(showVideo);
  const bool changed = showVideo != showVideo_ || hasTexture != hasTexture_;
  showVideo_ = showVideo;
  hasTexture_ = hasTexture;
  if (changed) {
    // Goes before relayout(), which works from the frame size and last report that this call
    // refreshes or clears.
    syncFramePolling();
    relayout();
  }
}

// The host's pointer belongs to the picture: over a status screen it is
// neither drawn nor put in place of the local one. The model keeps following
// the host meanwhile, so the pointer comes back with the host's latest shape.
void RemoteScreen::showPicture(bool shown) {
  overlay_->setVisible(shown);
  capture_->setPictureShown(shown);
}

void RemoteScreen::syncFramePolling() {
  // Forgetting the last report makes the next texture send its viewport again, even at an
  // unchanged size.
  if (!hasTexture_) {
    reportTimer_.cancel();
    lastReport_.reset();
    resent_ = false;
    mismatchPolls_ = 0;
  }
  if (showVideo_) {
    if (pollTimer_.is_active()) return;
    // Read at once, so the first layout does not have to wait a poll period for the picture's
    // shape.
    frameSize_ = frameSizeReader_ ? frameSizeReader_() : std::nullopt;
    pollTimer_ = scheduler_.periodic(kPollPeriod, [this] { poll(); });
  } else {
    pollTimer_.cancel();
    frameSize_.reset();
    mismatchPolls_ = 0;
  }
}

void RemoteScreen::poll() {
  auto size = frameSizeReader_ ? frameSizeReader_() : std::nullopt;
  if (size != frameSize_) {
    frameSize_ = size;
    // Runs before the mismatch check, so a report scheduled here is already pending when the check
    // looks at the timer.
    relayout();
  }
  checkAspectMismatch(size);
}

void RemoteScreen::resizeEvent(QResizeEvent*) { relayout(); }

void RemoteScreen::relayout() {
  const double dpr = dprOverride_ ? *dprOverride_ : devicePixelRatioF();
  // Reports the whole widget in device pixels, not the fitted box, so the host learns the space
  // available rather than the space its current picture fills.
  if (hasTexture_) scheduleReport(QSizeF(width() * dpr, height() * dpr), dpr);
  QRect box = rect();
  if (showVideo_ && frameSize_ && frameSize_->width() > 0 && frameSize_->height() > 0) {
    const double aspect = frameSize_->width() / frameSize_->height();
    double w = width();
    // Fits by width first and by height if that is too tall. A 1600 x 800 frame in a 1200 x 1000
    // widget gets 1200 x 600 with 200 above and below; in a 1200 x 400 widget it gets 800 x 400
    // with 200 on each side.
    double h = w / aspect;
    if (h > height()) {
      h = height();
      w = h * aspect;
    }
    box = QRect(static_cast<int>(std::round((width() - w) / 2)), static_cast<int>(std::round((height() - h) / 2)),
                static_cast<int>(std::round(w)), static_cast<int>(std::round(h)));
  }
  capture_->setGeometry(box);
  update();
}

void RemoteScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
}

// Delays the report so that dragging a window edge does not send every size in between. The scale
// is kept in percent, so a ratio of 1.25 becomes 125. An empty size is skipped and leaves the
// earlier report in force.
void RemoteScreen::scheduleReport(QSizeF size, double dpr) {
  const Report key{size, static_cast<int>(std::round(dpr * 100))};
  if (lastReport_ && *lastReport_ == key) return;
  if (size.width() <= 0 || size.height() <= 0) return;
  lastReport_ = key;
  // A new viewport earns a fresh count and one new repeat.
  resent_ = false;
  mismatchPolls_ = 0;
  reportTimer_ = scheduler_.one_shot(kReportDelay, [this, key] { report(key); });
}

void RemoteScreen::report(const Report& r) {
  if (viewportReporter_) {
    viewportReporter_(static_cast<std::uint32_t>(std::round(r.size.width())),
                      static_cast<std::uint32_t>(std::round(r.size.height())), static_cast<std::uint16_t>(r.scale));
  }
}

// Counts polls in a row whose frame shape differs from the reported one; a matching poll, a
// pending report or an unknown size starts the count over. A report of 2000 x 1000 and a frame of
// 1600 x 1000 give |1.6 - 2| / 2 = 0.2, which is compared with kMismatchLimit.
void RemoteScreen::checkAspectMismatch(const std::optional<QSizeF>& frame) {
  const bool counting = hasTexture_ && lastReport_ && !resent_ && !reportTimer_.is_active() && frame &&
                        frame->width() > 0 && frame->height() > 0 && lastReport_->size.width() > 0 &&
                        lastReport_->size.height() > 0;
  if (counting) {
    const double reported = lastReport_->size.width() / lastReport_->size.height();
    const double mismatch = std::abs(frame->width() / frame->height() - reported) / reported;
    if (mismatch >= kMismatchLimit) {
      if (++mismatchPolls_ < kMismatchPolls) return;
      // One repeat per viewport: a host that keeps another shape, such as that of a fixed display,
      // is not asked again and again.
      resent_ = true;
      mismatchPolls_ = 0;
      report(*lastReport_);
      return;
    }
  }
  mismatchPolls_ = 0;
}

// ---- statistics ----

StatsReading readEngineStats() {
  // A reading that fails keeps its default, so one failing call does not cost the others.
  StatsReading r;
  if (auto v = engine::api::videoFramesDecoded(); v.ok()) r.framesDecoded = v.value();
  if (auto v = engine::api::videoDecodeLatencyUs(); v.ok()) r.decodeLatencyUs = v.value();
  if (auto v = engine::api::videoLatency(); v.ok()) r.latency = v.value();
  if (auto v = engine::api::videoLink(); v.ok()) r.link = v.value();
  if (auto v = engine::api::videoDisplayTiming(); v.ok()) r.displayTiming = v.value();
  return r;
}

// Builds three lines, or four when display timing is known. Missing values show as a dash instead
// of a misleading zero. A decode latency of 4250 µs is divided to 4.25 and rounded to "4.3".
std::vector<std::string> statsLines(std::optional<std::int64_t> fps, const StatsReading& r) {
  std::vector<std::string> lines;
  lines.push_back((fps ? std::to_string(*fps) : std::string("—")) + " fps · 디코딩 " +
                  (r.decodeLatencyUs < 1 ? std::string("—") : fixed(static_cast<double>(r.decodeLatencyUs) / 1000, 1)) +
                  " ms");
  if (!r.latency) {
    lines.emplace_back("입력→화면 — (최근 입력 없음)");
  } else {
    lines.push_back("입력→화면 " + fixed(r.latency->input_to_picture_p50_ms, 0) + " ms (p95 " +
                    fixed(r.latency->input_to_picture_p95_ms, 0) + ") · Host " + fixed(r.latency->host_p50_ms, 0) +
                    " ms");
  }
  if (const auto& t = r.displayTiming) {
    std::string line = "표시 " + fixed(t->total_p50_ms, 0) + " ms (p95 " + fixed(t->total_p95_ms, 0) + ") = 대기 " +
                       fixed(t->queue_p50_ms, 1) + " + 디코딩 " + fixed(t->decode_p50_ms, 1) + " + 메인 " +
                       fixed(t->main_p50_ms, 1) + " + 복사 " + fixed(t->ui_copy_p50_ms, 1);
    if (t->replaced_frames != 0) line += " · 건너뜀 " + std::to_string(t->replaced_frames);
    lines.push_back(line);
  }
  std::string route = "경로 확인 중";
  if (r.link.route) {
    switch (*r.link.route) {
      case engine::VideoRoute::lan: route = "같은 네트워크"; break;
      case engine::VideoRoute::direct: route = "직접 연결"; break;
      case engine::VideoRoute::relay: route = "중계(TURN)"; break;
    }
  }
  std::string line = route + " · 왕복 " + (r.link.rtt_ms ? fixed(*r.link.rtt_ms, 0) + " ms" : std::string("—")) +
                     " · 손실 " + std::to_string(r.link.lost_packets);
  if (r.link.keyframe_requests != 0) line += " · 키프레임 요청 " + std::to_string(r.link.keyframe_requests);
  lines.push_back(line);
  return lines;
}

TabularText::TabularText(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TabularText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);  // painted here, so screen readers learn it this way
  // The layout has to ask for the size hint again, because the widget's size policy is fixed to
  // it.
  updateGeometry();
  update();
}

namespace {

bool isTabularDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// Each digit gets the width of the widest one, so figures that change do not shift the text after
// them.
qreal digitCell(const QFontMetricsF& m) {
  qreal widest = 0;
  for (char d = '0'; d <= '9'; ++d) widest = std::max(widest, m.horizontalAdvance(QLatin1Char(d)));
  return widest;
}

// Calls `run(text, x, width, digit)` for each run of non-digits and for each
// digit of `line`, left to right; returns the line's width.
template <typename Run>
qreal layOutTabular(const QString& line, const QFontMetricsF& m, Run&& run) {
  const qreal cell = digitCell(m);
  qreal x = 0;
  qsizetype start = 0;
  // Emits the text collected since the last digit. For "12 ms" the digits land at 0 and one cell,
  // and the final flush puts " ms" at two cells.
  const auto flush = [&](qsizetype end) {
    if (end <= start) return;
    const QString part = line.mid(start, end - start);
    const qreal w = m.horizontalAdvance(part);
    run(part, x, w, false);
    x += w;
  };
  for (qsizetype i = 0; i < line.size(); ++i) {
    if (!isTabularDigit(line[i])) continue;
    flush(i);
    run(QString(line[i]), x, cell, true);
    x += cell;
    start = i + 1;
  }
  flush(line.size());
  return x;
}

}  // namespace

qreal TabularText::lineWidth(const QString& line) const {
  return layOutTabular(line, QFontMetricsF(font()), [](const QString&, qreal, qreal, bool) {});
}

QSize TabularText::sizeHint() const {
  const QFontMetricsF m(font());
  qreal width = 0;
  // Splitting empty text still yields one line, so the height never drops below a single line.
  const QStringList lines = text_.split(QLatin1Char('\n'));
  for (const QString& line : lines) width = std::max(width, lineWidth(line));
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(m.lineSpacing() * lines.size()))};
}

void TabularText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  const QFontMetricsF m(font());
  qreal y = m.ascent();
  for (const QString& line : text_.split(QLatin1Char('\n'))) {
    layOutTabular(line, m, [&](const QString& part, qreal x, qreal width, bool digit) {
      // Centres a digit in its cell: one 5 wide in a cell of 8 moves right by 1.5.
      const qreal inset = digit ? (width - m.horizontalAdvance(part)) / 2 : 0;
      p.drawText(QPointF(x + inset, y), part);
    });
    y += m.lineSpacing();
  }
}

ConnectionStatsOverlay::ConnectionStatsOverlay(toolkit::Scheduler& scheduler, std::function<StatsReading()> reader,
                                               QWidget* parent)
    : QWidget(parent), reader_(std::move(reader)) {
  setObjectName(QStringLiteral("connection-stats"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#connection-stats { background: rgba(0,0,0,150); border-radius: 8px; }"));
  label_ = new TabularText(this);
  label_->setObjectName(QStringLiteral("connection-stats-text"));
  QFont font = label_->font();
  font.setPointSizeF(9);
  label_->setFont(font);
  QPalette pal = label_->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  label_->setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->addWidget(label_);
  // Gives the first poll a count to subtract from; until then fps_ is empty and shows as a dash.
  last_ = reader_ ? reader_() : StatsReading{};
  label_->setText(text());
  timer_ = scheduler.periodic(kPeriod, [this] { pollOnce(); });
}

void ConnectionStatsOverlay::pollOnce() {
  const StatsReading reading = reader_ ? reader_() : StatsReading{};
  // The plain difference between two polls: 1200 and then 1260 decoded frames show as 60. It is
  // not divided by the elapsed time, so kPeriod has to be one second for the label to hold.
  fps_ = static_cast<std::int64_t>(reading.framesDecoded - last_.framesDecoded);
  last_ = reading;
  label_->setText(text());
  // The number and width of the lines vary between readings, and the background has to follow
  // them.
  adjustSize();
}

QString ConnectionStatsOverlay::text() const {
  std::string joined;
  for (const auto& line : statsLines(fps_, last_)) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return QString::fromStdString(joined);
}

// ---- full screen ----

DesktopFullScreen::DesktopFullScreen(toolkit::WindowManager* window, QObject* parent)
    : QObject(parent), window_(window) {
  if (window_) {
    events_ = window_->listen([this](toolkit::WindowEvent e) {
      fullScreen_.set(e == toolkit::WindowEvent::enter_full_screen);
    });
  }
  apply(true);
}

DesktopFullScreen::~DesktopFullScreen() {
  // Stops listening first, so that leaving full screen does not call back into an object being
  // destroyed.
  events_.reset();
  apply(false);
}

// Flips the value before the window answers, so listeners react at once; a later window event sets
// it again.
void DesktopFullScreen::toggle() {
  fullScreen_.set(!fullScreen_.value());
  apply(fullScreen_.value());
}

void DesktopFullScreen::apply(bool value) {
  if (!window_) return;
  // Captures only the value, not this: the destructor also calls apply, and the answer may come
  // after the object is gone.
  window_->set_full_screen(value).then([value](const Result<void, std::string>& r) {
    if (!r.ok()) console_log(std::string("full screen ") + (value ? "true" : "false") + " failed: " + r.error());
  });
}

}  // namespace lumaphore::app
