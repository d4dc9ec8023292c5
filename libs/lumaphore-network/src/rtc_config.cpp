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

std::atomic<std::uint32_t> g_relay_bitrate_cap{0};

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i` (input is valid UTF-8 or treated
// byte-wise); returns its length in bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) { out = b0; return 1; }
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) { out = (char32_t{b0 & 0x1Fu} << 6) | cont(1); return 2; }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    out = (char32_t{b0 & 0x0Fu} << 12) | (cont(1) << 6) | cont(2);
    return 3;
  }
  if ((b0 & 0xF8) == 0xF0 && i + 3 < s.size()) {
    out = (char32_t{b0 & 0x07u} << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    return 4;
  }
  out = 0xFFFD;
  return 1;
}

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

std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t n = decode_at(text, begin, c);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    decode_at(text, start, c);
    if (!is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> process_env(std::string_view name) {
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
  if (!relay_only) {
    const auto policy = env("LUMAPHORE_ICE_POLICY");
    relay_only = policy && equals_ignore_ascii_case(*policy, "relay");
  }

  std::vector<TurnServer> turn = overrides.turn_servers;
  {
    auto url = env("TURN_URL");
    auto user = env("TURN_USER");
    auto pass = env("TURN_PASS");
    if (url && user && pass && !trim_unicode_space(*url).empty()) {
      turn.push_back(TurnServer{{std::move(*url)}, std::move(*user), std::move(*pass)});
    }
  }

  webrtc::RtcConfiguration config;
  if (!relay_only) {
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
