#pragma once

// Which path the media takes: inside the local network, directly across
// networks or through a TURN relay, read from the ICE statistics.

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::network {

// The route of the first nominated, succeeded candidate pair of `report`;
// Unknown when there is none. Candidate entries that are missing from the
// report count as host candidates.
LinkRoute classify_route(const webrtc::StatsReport& report) noexcept;

// Collects the connection's statistics and classifies them. Never fails.
// Completes on the connection's executor with a LinkRoute.
template <class CompletionToken>
auto async_nominated_route(std::shared_ptr<webrtc::PeerConnection> pc, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(LinkRoute)>(
      [](auto handler, std::shared_ptr<webrtc::PeerConnection> pc) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pc->get_stats([shared](webrtc::StatsReport report) { std::move(*shared)(classify_route(report)); });
      },
      token, std::move(pc));
}

}  // namespace lumaphore::network
