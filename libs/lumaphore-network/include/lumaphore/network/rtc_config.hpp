#pragma once

// The ICE configuration of every peer connection: built-in STUN servers,
// environment variables and the process-wide overrides the engine sets.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lumaphore/base/text.hpp"
#include "lumaphore/webrtc/config.hpp"

namespace lumaphore::network {

struct TurnServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // never logged
  bool operator==(const TurnServer&) const = default;
};

struct IceOverrides {
  bool relay_only = false;
  std::vector<TurnServer> turn_servers;
};

// The two public STUN servers used when STUN_URLS is absent, in order.
inline constexpr std::string_view kBuiltInStunUrls[] = {
    "stun:stun.l.google.com:19302",
    "stun:stun1.l.google.com:19302",
};

// Reads one environment variable; nullopt when it is unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Process-wide overrides; they affect peer connections created afterwards.
void set_turn_servers(std::vector<TurnServer> servers);
void set_relay_only(bool relay_only);

// Stored and returned only: nothing in the library applies the cap.
std::optional<std::uint32_t> relay_bitrate_cap();
void set_relay_bitrate_cap(std::optional<std::uint32_t> kbps);

// Assembles the configuration from `overrides` and the environment. Pure.
webrtc::RtcConfiguration rtc_configuration(const IceOverrides& overrides, const EnvLookup& env);
// The same from the process-wide overrides and the process environment.
webrtc::RtcConfiguration rtc_configuration();

// False for IPv4 link-local (169.254.0.0/16) and IPv6 link-local (fe80::/10)
// addresses, which are never used for ICE candidates.
bool accept_local_address(const boost::asio::ip::address& address) noexcept;

// What a media session builds its peer connection from: the configuration
// above, host candidates only from addresses `accept_local_address` accepts,
// and the ICE liveness timing (8 s disconnected, 25 s failed).
webrtc::PeerConnectionConfig peer_connection_config(webrtc::RtcConfiguration rtc);

using lumaphore::trim_unicode_space;

}  // namespace lumaphore::network
