#pragma once

// Shared set-up of the end-to-end media tests: the loopback-only peer
// configuration and a listener on 127.0.0.1.

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/webrtc/config.hpp"

namespace lumaphore::e2e {

// No STUN server (STUN_URLS=""), host candidates on 127.0.0.1 only.
inline webrtc::PeerConnectionConfig loopback_config(webrtc::LivenessTimeouts liveness,
                                                    std::vector<network::TurnServer> turn = {},
                                                    bool relay_only = false) {
  webrtc::PeerConnectionConfig config;
  network::IceOverrides overrides;
  overrides.turn_servers = std::move(turn);
  overrides.relay_only = relay_only;
  config.rtc = network::rtc_configuration(overrides, [](std::string_view name) -> std::optional<std::string> {
    if (name == "STUN_URLS") return std::string();
    return std::nullopt;
  });
  config.addresses.local_addresses = {boost::asio::ip::make_address("127.0.0.1")};
  config.liveness = liveness;
  return config;
}

inline boost::asio::ip::tcp::acceptor listen(boost::asio::io_context& io) {
  return boost::asio::ip::tcp::acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
}

inline std::string address(const boost::asio::ip::tcp::acceptor& acceptor) {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

}  // namespace lumaphore::e2e
