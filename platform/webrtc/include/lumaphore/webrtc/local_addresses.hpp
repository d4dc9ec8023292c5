#pragma once

// The local addresses the ICE agent gathers host candidates from.

#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lumaphore/webrtc/config.hpp"

namespace lumaphore::webrtc {

// One address of a network interface, as the system lists it.
struct InterfaceAddress {
  std::string interface_name;
  boost::asio::ip::address address;
  bool up = false;
  bool running = false;
  bool loopback = false;
};

// The addresses of the machine's interfaces.
std::vector<InterfaceAddress> system_interface_addresses();

// The addresses given to the ICE agent: the pinned ones of `policy` when
// there are any; otherwise those of `interfaces` that the agent would gather
// from by itself (up and running, no loopback, no virtual bridge or container
// link) and that `policy.accept_local_address` accepts.
std::vector<boost::asio::ip::address> gathering_addresses(const LocalAddressPolicy& policy,
                                                          std::span<const InterfaceAddress> interfaces);

}  // namespace lumaphore::webrtc
