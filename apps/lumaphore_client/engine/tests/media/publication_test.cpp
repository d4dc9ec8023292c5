#include "media/publication.hpp"

#include <gtest/gtest.h>

#include "lumaphore/engine/texture.h"

namespace lumaphore::engine::media {
namespace {

using namespace std::chrono_literals;
using platform::symbols::FakeSymbolResolver;

std::vector<LumaphorePixelBuffer*> g_received;
void keep_publisher(LumaphorePixelBuffer* p) { g_received.push_back(p); }
int g_released = 0;
void release_publisher(LumaphorePixelBuffer* p) {
  ++g_released;
  lumaphore_pixel_buffer_release(p);
}

class PublicationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* p : g_received) lumaphore_pixel_buffer_release(p);
    g_received.clear();
    g_released = 0;
    EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
  }
  VideoState state;
  FakeSymbolResolver symbols;
  std::int64_t live_before = pixel_buffer::live_pixel_buffers();
};

TEST_F(PublicationTest, WithoutAPublisherPicturesAreCountedAndReleased) {
  Publication pub(state, symbols);
  for (int i = 0; i < 3; ++i) pub.decode_and_publish(PixelBuffer::allocate(8, 6));
  EXPECT_EQ(state.frames_decoded.load(), 3u);
  EXPECT_EQ(state.frames_published.load(), 0u);
  EXPECT_EQ(state.frame_size(), (VideoFrameSize{8, 6}));
  EXPECT_EQ(symbols.lookups(), std::vector<std::string>{"lumaphore_texture_publish"});  // once
  EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
  // A publisher registered later is used from the next picture on.
  pub.register_publisher(keep_publisher);
  pub.decode_and_publish(PixelBuffer::allocate(10, 4));
  EXPECT_EQ(state.frames_published.load(), 1u);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(lumaphore_pixel_buffer_width(g_received[0]), 10u);
  // Null clears it again.
  pub.register_publisher(nullptr);
  pub.decode_and_publish(PixelBuffer::allocate(10, 4));
  EXPECT_EQ(g_received.size(), 1u);
  EXPECT_EQ(state.frames_decoded.load(), 5u);
}

TEST_F(PublicationTest, TheFallbackSymbolIsUsedWhenNoPublisherRegistered) {
  symbols.define(kFallbackPublisher, reinterpret_cast<void*>(&release_publisher));
  Publication pub(state, symbols);
  pub.decode_and_publish(PixelBuffer::allocate(2, 2));
  pub.decode_and_publish(PixelBuffer::allocate(2, 2));
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(state.frames_published.load(), 2u);
  EXPECT_EQ(symbols.lookups().size(), 1u);
}

// A picture the decoder scaled to where it is shown records the stream's
// size, not its own; the area the shell reports reaches the decoder's side.
TEST_F(PublicationTest, AScaledPictureRecordsTheStreamSize) {
  Publication pub(state, symbols);
  pub.register_publisher(keep_publisher);
  PixelBuffer scaled = PixelBuffer::allocate(960, 540);
  scaled.set_source_size(1920, 1080);
  pub.decode_and_publish(std::move(scaled));
  EXPECT_EQ(state.frame_size(), (VideoFrameSize{1920, 1080}));
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(lumaphore_pixel_buffer_width(g_received[0]), 960u);

  EXPECT_EQ(pub.display_area(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  lumaphore_texture_shown_in(1280, 720);
  EXPECT_EQ(publication().display_area(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  lumaphore_texture_shown_in(0, 0);
  EXPECT_EQ(publication().display_area(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST_F(PublicationTest, TheCExportRegistersTheProcessPublisher) {
  lumaphore_register_texture_publisher(keep_publisher);
  publication().decode_and_publish(PixelBuffer::allocate(3, 3));
  lumaphore_register_texture_publisher(nullptr);
  EXPECT_EQ(g_received.size(), 1u);
}

// ---- display timing on known instants ----

const Instant t0{};
Instant at(std::chrono::microseconds us) { return t0 + us; }

TEST(DisplayWindow, OneSampleMeasuresEveryStretch) {
  DisplayWindow w;
  w.decoded(at(0us), at(1000us), at(4000us));
  w.marked(at(6000us));
  EXPECT_FALSE(w.copied(at(9000us)));  // the first counted copy only starts the log clock
  const auto s = w.summary(3s, at(9000us));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (VideoDisplayTiming{1.0, 3.0, 2.0, 2.0, 3.0, 3.0, 9.0, 9.0, 0, 1}));
}

TEST(DisplayWindow, TwoMarksWithoutACopyReplaceTheFirst) {
  DisplayWindow w;
  w.decoded(at(0us), at(0us), at(1000us));
  w.decoded(at(0us), at(0us), at(2000us));
  w.marked(at(3000us));
  w.marked(at(4000us));
  w.copied(at(5000us));
  const auto s = w.summary(3s, at(5000us));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->replaced_frames, 1u);
  EXPECT_EQ(s->shown_frames, 1u);
  EXPECT_DOUBLE_EQ(s->main_p50_ms, 2.0);  // the second record, marked at 4 ms
}

TEST(DisplayWindow, TwoCopiesAfterOneMarkGiveOneSample) {
  DisplayWindow w;
  w.decoded(at(0us), at(0us), at(0us));
  w.marked(at(1000us));
  w.copied(at(2000us));
  w.copied(at(3000us));
  EXPECT_EQ(w.summary(3s, at(3000us))->shown_frames, 1u);
  // Marks without records and copies without a fresh mark change nothing.
  w.marked(at(4000us));
  w.copied(at(5000us));
  EXPECT_EQ(w.summary(3s, at(5000us))->shown_frames, 1u);
}

TEST(DisplayWindow, TheThirtyThirdRecordEvictsTheOldest) {
  DisplayWindow w;
  for (int i = 0; i < 33; ++i) w.decoded(at(std::chrono::microseconds(i * 1000)), at(33000us), at(40000us));
  EXPECT_EQ(w.pending(), 32u);
  w.marked(at(40000us));
  w.copied(at(40000us));
  // Record #1 (received at 1 ms) is the oldest left: 32 ms in the queue.
  EXPECT_DOUBLE_EQ(w.summary(3s, at(40000us))->queue_p50_ms, 32.0);
}

TEST(DisplayWindow, NoSampleInTheLastThreeSecondsGivesNothing) {
  DisplayWindow w;
  w.decoded(t0, t0, t0);
  w.decoded(t0, t0, t0);
  w.marked(at(0us));
  w.copied(at(0us));
  w.decoded(t0, t0, t0);
  w.decoded(t0, t0, t0);
  const auto later = t0 + 5s;
  w.marked(later);
  w.marked(later);  // a replaced mark inside the window
  EXPECT_FALSE(w.summary(3s, later));
  EXPECT_TRUE(w.summary(10s, later));
}

TEST(DisplayWindow, SummaryOfAKnownSetAndItsLogTurn) {
  DisplayWindow w;
  std::optional<VideoDisplayTiming> logged;
  // Totals of 1..20 ms, one copy every 600 ms.
  for (int i = 1; i <= 20; ++i) {
    const auto copy_at = t0 + std::chrono::milliseconds(600 * i);
    const auto received = copy_at - std::chrono::milliseconds(i);
    w.decoded(received, received, received);
    w.marked(copy_at);
    if (auto s = w.copied(copy_at)) logged = s;
  }
  // The first copy at 0.6 s started the clock; the copy at 10.8 s logged.
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->shown_frames, 17u);  // the last 10 s up to 10.8 s: copies 2..18
  const auto s = w.summary(3s, t0 + 12s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shown_frames, 6u);  // 9.0, 9.6, 10.2, 10.8, 11.4, 12.0 s: totals 15..20 ms
  EXPECT_DOUBLE_EQ(s->total_p50_ms, 18.0);
  EXPECT_DOUBLE_EQ(s->total_p95_ms, 20.0);
  EXPECT_DOUBLE_EQ(s->main_p50_ms, 18.0);
}

TEST(DisplayTiming, CExportsFeedTheProcessWindow) {
  const auto now = std::chrono::steady_clock::now();
  shared_display_timing().decoded(now, now);
  lumaphore_texture_marked();
  lumaphore_texture_copied();
  const auto live = shared_display_timing().live();
  ASSERT_TRUE(live);
  EXPECT_GE(live->shown_frames, 1u);
}

}  // namespace
}  // namespace lumaphore::engine::media
