/*
 * Checks how a WebRTC statistics report becomes a LinkRoute. Most tests call classify_route
 * directly on hand-built reports; the last goes through async_nominated_route, which gets its
 * report from a scripted fake connection and hands the route to a callback. A report links pairs
 * to candidates by id, so each test controls the outcome through the pair flags and the candidate
 * entries those ids lead to.
 */
#include "lumaphore/network/nominated_route.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumaphore/webrtc/fake.hpp"

namespace lumaphore::network {
namespace {

using webrtc::CandidateType;
using T = CandidateType;

// The spare L2 relay candidate is bait: a classifier that scanned every candidate instead of
// following the pair's ids would answer Relay even for Host/Host.
webrtc::StatsReport report_with(T local, T remote) {
  webrtc::StatsReport r;
  r.pairs.push_back({"L1", "R1", true, true});
  r.candidates.push_back({"L1", true, local});
  r.candidates.push_back({"R1", false, remote});
  r.candidates.push_back({"L2", true, T::Relay});  // not part of the pair
  return r;
}

TEST(ClassifyRoute, CandidateTypesOfTheNominatedPair) {
  struct Case {
    T local, remote;
    LinkRoute route;
  };
  // Relay on either side decides the route, Host on both sides gives Lan, and the remaining
  // combinations give Direct, including an Unknown type next to Host.
  const Case cases[] = {
      {T::Host, T::Host, LinkRoute::Lan},
      {T::Host, T::ServerReflexive, LinkRoute::Direct},
      {T::PeerReflexive, T::Host, LinkRoute::Direct},
      {T::Host, T::Relay, LinkRoute::Relay},
      {T::Relay, T::ServerReflexive, LinkRoute::Relay},
      {T::Unknown, T::Host, LinkRoute::Direct},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_route(report_with(c.local, c.remote)), c.route)
        << static_cast<int>(c.local) << "/" << static_cast<int>(c.remote);
  }
}

TEST(ClassifyRoute, NeedsANominatedSucceededPair) {
  webrtc::StatsReport r = report_with(T::Host, T::Host);
  r.pairs[0].nominated = false;
  EXPECT_EQ(classify_route(r), LinkRoute::Unknown);
  r.pairs[0] = {"L1", "R1", true, false};  // still checking
  EXPECT_EQ(classify_route(r), LinkRoute::Unknown);
  EXPECT_EQ(classify_route(webrtc::StatsReport{}), LinkRoute::Unknown);
}

TEST(ClassifyRoute, FirstNominatedPairWinsAndMissingCandidatesCountAsHost) {
  webrtc::StatsReport r;
  r.pairs.push_back({"L9", "R9", true, false});
  // L9/R9 is passed over because it is nominated but has not succeeded. LX/RX is then chosen
  // although neither id has a candidate; both count as Host, hence Lan. Going on to L2/R2 would
  // have given Relay.
  r.pairs.push_back({"LX", "RX", true, true});  // entries missing from the report
  r.pairs.push_back({"L2", "R2", true, true});
  r.candidates.push_back({"L2", true, T::Relay});
  EXPECT_EQ(classify_route(r), LinkRoute::Lan);
}

TEST(NominatedRoute, AsksTheConnectionForOneStatisticsReport) {
  boost::asio::io_context io;
  auto pc = std::make_shared<webrtc::FakePeerConnection>(io.get_executor());
  webrtc::FakePeerConnection::Script script;
  script.stats = report_with(T::Host, T::Relay);
  pc->script(script);
  // Starts empty so that a callback that never ran fails the comparison below. The handler writes
  // through a reference, so the value is read only after io.run() returns.
  std::optional<LinkRoute> route;
  async_nominated_route(pc, [&](LinkRoute r) { route = r; });
  io.run();
  EXPECT_EQ(route, LinkRoute::Relay);
  EXPECT_EQ(pc->record().stats_requests, 1u);
}

}  // namespace
}  // namespace lumaphore::network
