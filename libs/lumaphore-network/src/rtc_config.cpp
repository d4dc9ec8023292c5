/*
 * Assembles the WebRTC configuration from process-wide overrides and environment variables. The
 * setters change shared state under a lock, and the overload without arguments takes a snapshot of
 * it before passing it to the one that does the work. The relay bitrate cap is held separately in
 * an atomic and does not enter the configuration.
 */
#include "lumaphore/network/rtc_config.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::network {
namespace {

std::shared_mutex g_overrides_mutex;
IceOverrides g_overrides;  // guarded by g_overrides_mutex

// Zero stands for no cap, so storing an explicit 0 reads back as nullopt.
std::atomic<std::uint32_t> g_relay_bitrate_cap{0};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace


std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not guarantee, hence the temporary
  // copy. A variable set to nothing yields an empty string, not nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!protocol::is_valid_utf8(protocol::ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()))) {
    return std::nullopt;
  }
  return std::string(v);
}

void set_turn_servers(std::vector<TurnServer> servers) {
  std::unique_lock lock(g_overrides_mutex);
  g_overrides.turn_servers = std::move(servers);
}

void set_relay_only(bool relay_only) {
  std::unique_lock lock(g_overrides_mutex);
  g_overrides.relay_only = relay_only;
}

std::optional<std::uint32_t> relay_bitrate_cap() {
  const std::uint32_t v = g_relay_bitrate_cap.load(std::memory_order_relaxed);
  if (v == 0) return std::nullopt;
  return v;
}

void set_relay_bitrate_cap(std::optional<std::uint32_t> kbps) {
  g_relay_bitrate_cap.store(kbps.value_or(0), std::memory_order_relaxed);
}

webrtc::RtcConfiguration rtc_configuration(const IceOverrides& overrides, const EnvLookup& env) {
  bool relay_only = overrides.relay_only;
  // The environment can switch relay-only on but cannot switch off an override that already
  // demands it.
  if (!relay_only) {
    const auto policy = env("LUMAPHORE_ICE_POLICY");
    relay_only = policy && equals_ignore_ascii_case(*policy, "relay");
  }

  std::vector<TurnServer> turn = overrides.turn_servers;
  {
    auto url = env("TURN_URL");
    auto user = env("TURN_USER");
    auto pass = env("TURN_PASS");
    // The server is added only when all three variables are set and the URL is not blank; an empty
    // user or password still counts as set.
    if (url && user && pass && !trim_unicode_space(*url).empty()) {
      turn.push_back(TurnServer{{std::move(*url)}, std::move(*user), std::move(*pass)});
    }
  }

  webrtc::RtcConfiguration config;
  if (!relay_only) {
    // Setting STUN_URLS replaces the built-in list, even when it holds no usable entry: a blank
    // value leaves the configuration without STUN servers. "a, ,b" gives the two URLs a and b.
    if (const auto stun = env("STUN_URLS")) {
      webrtc::IceServer entry;
      std::string_view rest = *stun;
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = trim_unicode_space(rest.substr(0, comma));
        if (!piece.empty()) entry.urls.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!entry.urls.empty()) config.ice_servers.push_back(std::move(entry));
    } else {
      webrtc::IceServer entry;
      for (const auto url : kBuiltInStunUrls) entry.urls.emplace_back(url);
      config.ice_servers.push_back(std::move(entry));
    }
  }
  for (auto& server : turn) {
    config.ice_servers.push_back(
        webrtc::IceServer{std::move(server.urls), std::move(server.username), std::move(server.credential)});
  }
  config.ice_transport_policy = relay_only ? webrtc::IceTransportPolicy::Relay : webrtc::IceTransportPolicy::All;
  return config;
}

webrtc::RtcConfiguration rtc_configuration() {
  IceOverrides copy;
  {
    // Hold the lock just for the copy, so environment reads and list building do not block the
    // setters.
    std::shared_lock lock(g_overrides_mutex);
    copy = g_overrides;
  }
  return rtc_configuration(copy, process_env);
}

bool accept_local_address(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return !(b[0] == 169 && b[1] == 254);
  }
  const auto b = address.to_v6().to_bytes();
  // The mask keeps the top two bits of the second byte, covering fe80::/10: febf:: is rejected
  // (0xBF & 0xC0 is 0x80), fec0:: passes.
  return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

webrtc::PeerConnectionConfig peer_connection_config(webrtc::RtcConfiguration rtc) {
  webrtc::PeerConnectionConfig config;
  config.rtc = std::move(rtc);
  config.addresses.accept_local_address = accept_local_address;
  config.liveness = webrtc::LivenessTimeouts{std::chrono::seconds(8), std::chrono::seconds(25)};
  return config;
}

}  // namespace lumaphore::network
