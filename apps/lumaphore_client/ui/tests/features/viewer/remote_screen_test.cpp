// The remote screen's viewport report, shape correction and layout, the
// statistics lines and overlay, and full screen.

#include <QLabel>

#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/remote_screen.hpp"
#include "lumaphore/toolkit/screenshot.hpp"
#include "viewer_test_support.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;

// One report to the host: the size in physical pixels and the scale in percent. An area of 1280 by
// 720 at ratio 2.0 is 2560x1440@200.
struct Viewport {
  std::uint32_t w, h;
  std::uint16_t scale;
  bool operator==(const Viewport&) const = default;
};
void PrintTo(const Viewport& v, std::ostream* os) { *os << v.w << "x" << v.h << "@" << v.scale; }

class RemoteScreenTest : public testing::ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    screen = std::make_unique<RemoteScreen>(
        scheduler, new QWidget, [this] { return frame; },
        [this](std::uint32_t w, std::uint32_t h, std::uint16_t s) { reports.push_back({w, h, s}); }, cursor,
        [](const std::string&, double, double, const std::string&, std::int32_t, std::int32_t) {});
    // Fixed, so the reports don't depend on the screen of the machine that runs the tests.
    screen->setDevicePixelRatioOverride(2.0);
    screen->setAttribute(Qt::WA_DontShowOnScreen);
    screen->show();
  }
  HostCursor cursor{&scheduler.clock()};
  std::optional<QSizeF> frame;
  std::vector<Viewport> reports;
  // Declared last and so destroyed first, while the cursor, the frame and the reports it refers to
  // still exist.
  std::unique_ptr<RemoteScreen> screen;
};

TEST_F(RemoteScreenTest, ReportAfterFiveHundredMillisecondsOfStableArea) {
  screen->configure(true, false, true);
  screen->resize(1000, 600);
  scheduler.advance(300ms);
  screen->resize(1280, 720);  // restarts the wait
  // 799 ms have passed since the first size but only 499 since the second. Dragging a window's
  // edge thus gives one report at the end and not one for each step.
  scheduler.advance(499ms);
  EXPECT_TRUE(reports.empty());
  scheduler.advance(1ms);
  EXPECT_EQ(reports, (std::vector<Viewport>{{2560, 1440, 200}}));
  screen->resize(1280, 720);
  scheduler.advance(1s);
  EXPECT_EQ(reports.size(), 1u);  // the same size and scale is not reported again
}

TEST_F(RemoteScreenTest, NoReportWithoutTextureAndLosingItReportsAgain) {
  screen->resize(1280, 720);
  scheduler.advance(1s);
  EXPECT_TRUE(reports.empty());
  screen->configure(true, false, true);
  scheduler.advance(500ms);
  ASSERT_EQ(reports.size(), 1u);
  // Losing the texture also forgets what was last reported, so the unchanged size goes out once
  // more when the texture is back.
  screen->configure(true, false, false);
  screen->configure(true, false, true);
  scheduler.advance(500ms);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RemoteScreenTest, OneShapeCorrectionAfterEightMismatchedPolls) {
  frame = QSizeF(1024, 768);  // 4:3 against a 16:9 report: 0.25
  screen->resize(1280, 720);
  screen->configure(true, true, true);
  scheduler.advance(500ms);
  ASSERT_EQ(reports.size(), 1u);
  // Polls every 250 ms; the eighth after the report resends it.
  scheduler.advance(1500ms);
  EXPECT_EQ(reports.size(), 1u);
  scheduler.advance(500ms);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], reports[0]);
  scheduler.advance(10s);
  EXPECT_EQ(reports.size(), 2u);  // never a second time for the same value
  // A new report re-arms it.
  screen->resize(1200, 700);
  // 500 ms for the new size's own report, the third, and eight polls for its one correction, the
  // fourth.
  scheduler.advance(500ms + 8 * 250ms);
  EXPECT_EQ(reports.size(), 4u);
}

TEST_F(RemoteScreenTest, CloseShapeResetsTheCount) {
  frame = QSizeF(1024, 768);
  screen->resize(1280, 720);
  screen->configure(true, true, true);
  // The report and then six mismatched polls.
  scheduler.advance(500ms + 6 * 250ms);
  frame = QSizeF(1920, 1080);  // within 12 %
  // The seventh poll sees 16:9, the reported shape, and the count starts again from zero.
  scheduler.advance(250ms);
  frame = QSizeF(1024, 768);
  // Seven more mismatches. Added to the earlier six they would be well past eight, so no report
  // here proves the reset.
  scheduler.advance(7 * 250ms);
  EXPECT_EQ(reports.size(), 1u);
  scheduler.advance(250ms);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RemoteScreenTest, VideoInAnAspectBoxAndPollingOnlyWhileShown) {
  frame = QSizeF(800, 800);
  screen->resize(1000, 500);
  EXPECT_FALSE(screen->polling());
  EXPECT_EQ(screen->capture()->geometry(), QRect(0, 0, 1000, 500));
  screen->configure(true, true, true);
  EXPECT_TRUE(screen->polling());
  // A square video in 1000 by 500 is limited by the height: 500 by 500, with (1000 - 500) / 2 =
  // 250 left free on each side. The capture covers just the video, so pointer fractions refer to
  // the picture.
  EXPECT_EQ(screen->capture()->geometry(), QRect(250, 0, 500, 500));
  screen->configure(true, false, true);
  EXPECT_FALSE(screen->polling());
  // The size goes away together with the polling, and the capture fills the whole area again.
  EXPECT_FALSE(screen->frameSize());
  EXPECT_EQ(screen->capture()->geometry(), QRect(0, 0, 1000, 500));
}

TEST(StatsLines, TableOfReadings) {
  StatsReading none;
  StatsReading full;
  full.decodeLatencyUs = 2345;
  full.latency = engine::VideoLatency{41.6, 80.4, 12.5, 3};
  // The display line rounds its total to whole milliseconds, 9.5 to 10, and its parts to one
  // decimal, 1.25 to 1.3 and 0.26 to 0.3.
  full.displayTiming = engine::VideoDisplayTiming{1.25, 3.04, 0.5, 0.9, 0.26, 0.4, 9.5, 14.2, 0, 100};
  full.link = engine::VideoLink{engine::VideoRoute::relay, 23.4, 7, 0};
  StatsReading replaced = full;
  replaced.displayTiming->replaced_frames = 4;
  replaced.link = engine::VideoLink{engine::VideoRoute::lan, std::nullopt, 0, 2};
  struct Case {
    const char* name;
    std::optional<std::int64_t> fps;
    StatsReading reading;
    std::vector<std::string> lines;
  };
  // Without display timing its line is left out, so the first row has three lines and the others
  // four. Unknown numbers show as a dash; skipped frames and keyframe requests appear only when
  // there are some.
  const std::vector<Case> cases = {
      {"before the first poll, nothing known", std::nullopt, none,
       {"— fps · 디코딩 — ms", "입력→화면 — (최근 입력 없음)", "경로 확인 중 · 왕복 — · 손실 0"}},
      {"everything known", 60, full,
       {"60 fps · 디코딩 2.3 ms", "입력→화면 42 ms (p95 80) · Host 13 ms",
        "표시 10 ms (p95 14) = 대기 1.3 + 디코딩 3.0 + 메인 0.5 + 복사 0.3", "중계(TURN) · 왕복 23 ms · 손실 7"}},
      {"replaced frames, keyframe requests, no round trip", 59, replaced,
       {"59 fps · 디코딩 2.3 ms", "입력→화면 42 ms (p95 80) · Host 13 ms",
        "표시 10 ms (p95 14) = 대기 1.3 + 디코딩 3.0 + 메인 0.5 + 복사 0.3 · 건너뜀 4",
        "같은 네트워크 · 왕복 — · 손실 0 · 키프레임 요청 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statsLines(c.fps, c.reading), c.lines);
  }
  StatsReading direct;
  direct.link.route = engine::VideoRoute::direct;
  direct.decodeLatencyUs = 400;
  EXPECT_EQ(statsLines(0, direct)[0], "0 fps · 디코딩 0.4 ms");
  // The third line, as there is no display timing. substr counts bytes: four Hangul syllables of
  // three bytes in UTF-8 and one space make 13.
  EXPECT_EQ(statsLines(0, direct)[3 - 1].substr(0, 13), "직접 연결");
}

TEST_F(RemoteScreenTest, StatsOverlayCountsFramesEverySecond) {
  std::uint64_t frames = 100;
  ConnectionStatsOverlay overlay(scheduler, [&] {
    StatsReading r;
    r.framesDecoded = frames;
    return r;
  });
  EXPECT_EQ(overlay.objectName(), "connection-stats");
  // A rate needs two counts, and so far there is only one.
  EXPECT_TRUE(overlay.text().startsWith(QStringLiteral("— fps")));
  frames = 160;
  // 160 minus 100 frames over one second gives 60.
  scheduler.advance(1s);
  EXPECT_TRUE(overlay.text().startsWith(QStringLiteral("60 fps")));
}

// Figures of as many digits take the same width, so the box keeps its size
// while the numbers change every second; the text is drawn, not lost.
TEST_F(RemoteScreenTest, StatsOverlayKeepsItsWidthWhileTheNumbersChange) {
  std::uint64_t frames = 0;
  StatsReading reading;
  reading.link.route = engine::VideoRoute::lan;
  ConnectionStatsOverlay overlay(scheduler, [&] {
    reading.framesDecoded = frames;
    return reading;
  });
  const auto widthAfter = [&](std::uint64_t fps, std::int64_t decodeUs, double rtt, std::uint64_t lost) {
    // The overlay gets a running total, so adding the wanted rate and letting one second pass
    // makes it show just that rate.
    frames += fps;
    reading.decodeLatencyUs = decodeUs;
    reading.link.rtt_ms = rtt;
    reading.link.lost_packets = lost;
    scheduler.advance(1s);
    overlay.adjustSize();
    return overlay.width();
  };
  const int ones = widthAfter(11, 1111, 11, 11);
  // In many fonts a 1 is narrower than an 8, so these two calls would differ most if the digits
  // had their natural widths. Each figure keeps its number of digits: 1111 µs shows as 1.1 and
  // 8888 as 8.9.
  const int eights = widthAfter(88, 8888, 88, 88);
  const int mixed = widthAfter(40, 4070, 27, 36);
  EXPECT_EQ(ones, eights);
  EXPECT_EQ(ones, mixed);
  EXPECT_TRUE(overlay.text().startsWith(QStringLiteral("40 fps")));
  overlay.resize(overlay.sizeHint());
  const QImage picture = toolkit::grab_widget(overlay);
  int light = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) light += qGray(picture.pixel(x, y)) > 200;
  EXPECT_GT(light, 50) << "the white text is painted";
}

TEST_F(RemoteScreenTest, FullScreenWhileOpenAndFollowingTheWindow) {
  toolkit::FakeWindowManager window;
  {
    DesktopFullScreen full(&window);
    EXPECT_EQ(window.full_screen_requests, (std::vector<bool>{true}));
    EXPECT_TRUE(full.fullScreen().value());
    // The system left full screen by itself. The value follows, but no request is made, which is
    // why this doesn't appear in the list below.
    window.simulate_system_full_screen(false);
    EXPECT_FALSE(full.fullScreen().value());
    full.toggle();
    EXPECT_TRUE(full.fullScreen().value());
  }
  // True on opening, true from toggle() after the system had left full screen, and false from the
  // destructor.
  EXPECT_EQ(window.full_screen_requests, (std::vector<bool>{true, true, false}));
  window.full_screen_failure = "no";
  { DesktopFullScreen full(&window); }
  ASSERT_FALSE(console.empty());
  // The last line comes from the destructor's request to leave: a failure there is logged and
  // doesn't stop the closing.
  EXPECT_EQ(console.back(), "full screen false failed: no");
}

}  // namespace
}  // namespace lumaphore::app
