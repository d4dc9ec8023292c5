#pragma once

// What a peer connection is built from: the ICE servers and transport policy
// (assembled by the network library for every connection) and the few
// settings of the local side that the stack applies when it gathers.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace lumaphore::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;    // empty for STUN entries
  std::string credential;  // empty for STUN entries; never logged
  bool operator==(const IceServer&) const = default;
};

enum class IceTransportPolicy { All, Relay };

// The peer-connection configuration record.
struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
  bool operator==(const RtcConfiguration&) const = default;
};

// Local addresses: the stack gathers host candidates only from the addresses
// it is given. `local_addresses`, when not empty, pins them (tests use
// 127.0.0.1); otherwise the addresses the ICE agent would gather from by
// itself that `accept_local_address` accepts are used.
struct LocalAddressPolicy {
  std::vector<boost::asio::ip::address> local_addresses;
  std::function<bool(const boost::asio::ip::address&)> accept_local_address;
};

// The ICE agent cannot give these timings itself: the layer watches incoming
// datagrams and reports disconnected after `disconnected` of silence, failed
// after `failed`, and connected again on the next datagram.
struct LivenessTimeouts {
  std::chrono::milliseconds disconnected{8000};
  std::chrono::milliseconds failed{25000};
};

struct PeerConnectionConfig {
  RtcConfiguration rtc;
  LocalAddressPolicy addresses;
  LivenessTimeouts liveness;
};

}  // namespace lumaphore::webrtc
