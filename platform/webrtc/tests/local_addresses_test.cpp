#include "lumaphore/webrtc/local_addresses.hpp"

#include <gtest/gtest.h>

namespace lumaphore::webrtc {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

InterfaceAddress iface(std::string name, const char* ip, bool loopback = false, bool up = true, bool running = true) {
  return InterfaceAddress{std::move(name), make_address(ip), up, running, loopback};
}

bool not_link_local(const address& a) { return !(a.is_v4() && a.to_v4().to_bytes()[0] == 169); }

TEST(GatheringAddresses, WhatTheIceAgentGathersFromByDefault) {
  const InterfaceAddress interfaces[] = {
      iface("lo", "127.0.0.1", true),
      iface("lo", "::1", true),
      iface("eth0", "192.168.1.20"),
      iface("eth0", "169.254.7.7"),  // refused by the filter
      iface("eth0", "2001:db8::20"),
      iface("wlan0", "10.0.0.5", false, true, false),  // up, but no link
      iface("eth1", "10.0.1.5", false, false, false),  // down
      iface("docker0", "172.17.0.1"),
      iface("veth1a2b", "172.17.0.2"),
      iface("virbr0", "192.168.122.1"),
      iface("vnet3", "192.168.122.10"),
      iface("tun0", "10.8.0.2"),
  };
  LocalAddressPolicy policy;
  policy.accept_local_address = not_link_local;
  EXPECT_EQ(gathering_addresses(policy, interfaces),
            (std::vector<address>{make_address("192.168.1.20"), make_address("2001:db8::20"), make_address("10.8.0.2")}));
}

TEST(GatheringAddresses, PinnedAddressesAreTakenAsGiven) {
  const InterfaceAddress interfaces[] = {iface("eth0", "192.168.1.20")};
  LocalAddressPolicy policy;
  policy.local_addresses = {make_address("127.0.0.1")};
  policy.accept_local_address = [](const address&) { return false; };
  EXPECT_EQ(gathering_addresses(policy, interfaces), policy.local_addresses);
}

}  // namespace
}  // namespace lumaphore::webrtc
