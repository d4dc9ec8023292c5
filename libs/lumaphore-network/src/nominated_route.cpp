/*
 * Sorts a connection into relay, LAN or direct from one stats report, using the first candidate
 * pair that is both nominated and succeeded.
 */
#include "lumaphore/network/nominated_route.hpp"

namespace lumaphore::network {

LinkRoute classify_route(const webrtc::StatsReport& report) noexcept {
  const webrtc::CandidatePairStats* pair = nullptr;
  for (const auto& p : report.pairs) {
    if (p.nominated && p.succeeded) {
      pair = &p;
      break;
    }
  }
  if (pair == nullptr) return LinkRoute::Unknown;

  bool relay = false;
  bool all_host = true;
  for (const auto& c : report.candidates) {
    if (c.id != pair->local_candidate_id && c.id != pair->remote_candidate_id) continue;
    // A relay at either end outweighs everything else, while Lan needs host candidates throughout:
    // host plus server-reflexive gives Direct.
    relay = relay || c.type == webrtc::CandidateType::Relay;
    all_host = all_host && c.type == webrtc::CandidateType::Host;
  }
  if (relay) return LinkRoute::Relay;
  return all_host ? LinkRoute::Lan : LinkRoute::Direct;
}

}  // namespace lumaphore::network
