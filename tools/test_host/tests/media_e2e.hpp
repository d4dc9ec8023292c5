#pragma once

// Shared set-up of the end-to-end media tests: the loopback-only peer
// configuration and a listener on 127.0.0.1.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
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

// Runs `io` until `done` holds (true) or `limit` has passed (false).
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit) {
  // Releasing the guard stops the loop when nothing else is pending.
  if (io.stopped()) io.restart();
  auto guard = boost::asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lumaphore::e2e
