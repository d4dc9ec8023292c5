#include "lumaphore/webrtc/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace lumaphore::webrtc {

std::vector<InterfaceAddress> system_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress entry;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      entry.address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      entry.address = boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    entry.interface_name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.running = (it->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

namespace {

// Interfaces of virtual bridges and container links, which the ICE agent
// leaves out of its own gathering.
constexpr std::string_view kIgnoredInterfacePrefixes[] = {"docker", "veth", "virbr", "vnet"};

// The ICE agent's own choice when it is given no addresses: interfaces that
// are up and have a link, without loopback and the virtual ones above.
bool gathered_by_default(const InterfaceAddress& entry) {
  if (!entry.up || !entry.running || entry.loopback) return false;
  for (const auto prefix : kIgnoredInterfacePrefixes) {
    if (entry.interface_name.starts_with(prefix)) return false;
  }
  return true;
}

}  // namespace

std::vector<boost::asio::ip::address> gathering_addresses(const LocalAddressPolicy& policy,
                                                          std::span<const InterfaceAddress> interfaces) {
  if (!policy.local_addresses.empty()) return policy.local_addresses;
  std::vector<boost::asio::ip::address> out;
  for (const auto& entry : interfaces) {
    if (!gathered_by_default(entry)) continue;
    if (!policy.accept_local_address || policy.accept_local_address(entry.address)) out.push_back(entry.address);
  }
  return out;
}

}  // namespace lumaphore::webrtc
