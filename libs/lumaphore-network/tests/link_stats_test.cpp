/*
 * Writes link figures through the recording calls and compares the snapshot viewer_link_stats()
 * returns. Those figures belong to no object and outlive a test, so the fixture resets them before
 * and after each of its tests; the label test needs no such state. Round trips go in as
 * microseconds and come out as milliseconds, so 2500 reads back as 2.5.
 */
#include "lumaphore/network/link_stats.hpp"

#include <gtest/gtest.h>

namespace lumaphore::network {
namespace {

class LinkStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { link_stats::reset(); }
  void TearDown() override { link_stats::reset(); }
};

TEST_F(LinkStatsTest, StartsEmptyAndResetRestoresIt) {
  EXPECT_EQ(viewer_link_stats(), (ViewerLinkStats{std::nullopt, 0, 0, LinkRoute::Unknown}));
  link_stats::record_rtt_us(2500);
  link_stats::record_receive_window(4, 2);
  link_stats::set_route(LinkRoute::Relay);
  EXPECT_EQ(viewer_link_stats(), (ViewerLinkStats{2.5, 4, 2, LinkRoute::Relay}));
  link_stats::reset();
  EXPECT_EQ(viewer_link_stats(), (ViewerLinkStats{std::nullopt, 0, 0, LinkRoute::Unknown}));
}

TEST_F(LinkStatsTest, RoundTripKeepsFractionsAndZeroIsPresent) {
  link_stats::record_rtt_us(1500);
  EXPECT_EQ(viewer_link_stats().rtt_ms, 1.5);
  // A measured zero has to stay distinct from nullopt, which means nothing was recorded since the
  // reset; hence the separate has_value() check.
  link_stats::record_rtt_us(0);
  ASSERT_TRUE(viewer_link_stats().rtt_ms.has_value());
  EXPECT_EQ(*viewer_link_stats().rtt_ms, 0.0);
}

TEST_F(LinkStatsTest, WritersTouchOnlyTheirFields) {
  link_stats::record_rtt_us(1000);
  link_stats::record_receive_window(7, 3);
  link_stats::record_receive_window(1, 0);  // replaces, never adds
  link_stats::set_route(LinkRoute::Lan);
  EXPECT_EQ(viewer_link_stats(), (ViewerLinkStats{1.0, 1, 0, LinkRoute::Lan}));
  link_stats::set_route(LinkRoute::Direct);
  link_stats::record_receive_window(9, 9);
  EXPECT_EQ(viewer_link_stats(), (ViewerLinkStats{1.0, 9, 9, LinkRoute::Direct}));
}

TEST(RouteLabel, FixedTexts) {
  EXPECT_EQ(route_label(LinkRoute::Lan), "LAN");
  EXPECT_EQ(route_label(LinkRoute::Direct), "direct");
  EXPECT_EQ(route_label(LinkRoute::Relay), "TURN relay");
  EXPECT_EQ(route_label(LinkRoute::Unknown), "route unknown");
}

}  // namespace
}  // namespace lumaphore::network
