/*
 * Checks which latency samples are accepted, how long they are kept, when record returns a summary
 * to log and how percentiles are picked. A sample's latency comes from wall-clock microseconds,
 * while its age and the log interval come from a separate Instant, so the tests can move the two
 * apart. LatencyWindow is handed both times on each call; LatencyStats reads them from the Clock
 * it was given.
 */
#include "core/latency_stats.hpp"

#include <gtest/gtest.h>

namespace lumaphore::engine::latency_stats {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::uint64_t wall_us = 1'700'000'000'000'000;
  Instant now{};
  // Moves both times together, as they would run in use.
  void advance(std::chrono::microseconds d) {
    wall_us += static_cast<std::uint64_t>(d.count());
    now += d;
  }
  // The functions capture this, so later advances are seen by whoever holds the Clock, and the
  // FakeClock must outlive it.
  Clock clock() {
    return Clock{[this] { return wall_us; }, [this] { return now; }};
  }
};

TEST(LatencyWindow, TwoSecondsIsTheOldestAcceptedSample) {
  struct Case {
    std::uint64_t latency_us;
    bool recorded;
  } cases[] = {{0, true}, {1, true}, {2'000'000, true}, {2'000'001, false}};
  for (const auto& c : cases) {
    LatencyWindow w;
    const Instant now{};
    // Larger than the largest latency tried, so the unsigned subtraction below cannot wrap.
    const std::uint64_t now_us = 10'000'000;
    (void)w.record(now_us - c.latency_us, 0, now_us, now);
    EXPECT_EQ(w.size(), c.recorded ? 1u : 0u) << c.latency_us;
  }
}

TEST(LatencyWindow, AStampInTheFutureIsIgnored) {
  LatencyWindow w;
  (void)w.record(5'000'001, 0, 5'000'000, Instant{});
  EXPECT_EQ(w.size(), 0u);
}

TEST(LatencyWindow, OneSampleIsBothMedianAndNinetyFifth) {
  LatencyWindow w;
  (void)w.record(1'000'000, 2500, 1'012'500, Instant{});
  const auto s = w.summary(3s, Instant{});
  ASSERT_TRUE(s);
  // 1'012'500 - 1'000'000 is 12'500 us, so 12.5 ms.
  EXPECT_DOUBLE_EQ(s->input_to_picture_p50_ms, 12.5);
  EXPECT_DOUBLE_EQ(s->input_to_picture_p95_ms, 12.5);
  EXPECT_DOUBLE_EQ(s->host_p50_ms, 2.5);
  EXPECT_EQ(s->input_count, 1u);
}

TEST(LatencyWindow, TheFirstLogComesTenSecondsAfterTheFirstSample) {
  LatencyWindow w;
  Instant t{};
  std::uint64_t wall = 100'000'000;
  EXPECT_FALSE(w.record(wall - 10'000, 1000, wall, t)) << "the first sample only starts the clock";
  for (int i = 1; i < 10; ++i) {
    t += 1s;
    wall += 1'000'000;
    EXPECT_FALSE(w.record(wall - 20'000, 1000, wall, t)) << i;
  }
  t += 1s;
  wall += 1'000'000;
  // Exactly ten seconds after the first sample, which is enough.
  const auto logged = w.record(wall - 30'000, 1000, wall, t);
  ASSERT_TRUE(logged);
  // One first sample, nine from the loop and this one; the first is exactly ten seconds old and
  // still counts.
  EXPECT_EQ(logged->input_count, 11u);
  // Sorted, the latencies are 10, nine times 20, and 30 ms, so the middle one is 20.
  EXPECT_DOUBLE_EQ(logged->input_to_picture_p50_ms, 20.0);
  // The next one only after ten more seconds.
  t += 1s;
  wall += 1'000'000;
  EXPECT_FALSE(w.record(wall - 30'000, 1000, wall, t));
}

TEST(LatencyWindow, IgnoredSamplesDoNotStartTheLogClock) {
  LatencyWindow w;
  EXPECT_FALSE(w.record(0, 0, 3'000'000, Instant{}));
  // The first sample was 3 s late and ignored. Had it started the clock, these 11 s would be
  // enough to return a summary here.
  EXPECT_FALSE(w.record(2'990'000, 0, 3'000'000, Instant{} + 11s)) << "first accepted sample";
}

TEST(LatencyStats, LiveSeesOnlyTheLastThreeSecondsWhileTheLogKeepsTen) {
  FakeClock fake;
  LatencyStats stats(fake.clock());
  stats.record(fake.wall_us - 40'000, 5'000);
  fake.advance(1s);
  EXPECT_TRUE(stats.live());
  fake.advance(2s + 1us);
  EXPECT_FALSE(stats.live()) << "only samples older than 3 s";

  LatencyWindow w;
  Instant t{};
  (void)w.record(1'000'000, 0, 1'040'000, t);
  // The same sample is too old for the live window but still within kKeep, so asking for the short
  // window must not remove it.
  EXPECT_FALSE(w.summary(kLiveWindow, t + 4s));
  ASSERT_TRUE(w.summary(kKeep, t + 4s));
  EXPECT_EQ(w.summary(kKeep, t + 4s)->input_count, 1u);
}

TEST(LatencyWindow, SamplesOlderThanTenSecondsArePruned) {
  LatencyWindow w;
  Instant t{};
  (void)w.record(1'000'000, 0, 1'010'000, t);
  (void)w.record(1'000'000, 0, 1'010'000, t + 10s);
  EXPECT_EQ(w.size(), 2u) << "exactly 10 s old stays";
  (void)w.record(1'000'000, 0, 1'010'000, t + 10s + 1us);
  // Three were recorded; the first is now 1 us too old and gone.
  EXPECT_EQ(w.size(), 2u);
}

TEST(LatencyWindow, PercentilesFollowTheProtocolLibrary) {
  LatencyWindow w;
  Instant t{};
  // Latencies of 1 to 20 ms with host times of 0.1 to 2.0 ms, all at one Instant so that none ages
  // out.
  for (std::uint64_t ms = 1; ms <= 20; ++ms) (void)w.record(10'000'000 - ms * 1000, static_cast<std::uint32_t>(ms * 100), 10'000'000, t);
  const auto s = w.summary(3s, t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->input_count, 20u);
  EXPECT_DOUBLE_EQ(s->input_to_picture_p50_ms, 11.0);  // index round(0.5 * 19) = 10
  EXPECT_DOUBLE_EQ(s->input_to_picture_p95_ms, 19.0);  // index round(0.95 * 19) = 18
  // Index 10 again, the eleventh host time: 1100 us.
  EXPECT_DOUBLE_EQ(s->host_p50_ms, 1.1);
}

}  // namespace
}  // namespace lumaphore::engine::latency_stats
