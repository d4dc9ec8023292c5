#include "lumaphore/webrtc/ice_uri.hpp"

#include <fmt/format.h>

namespace lumaphore::webrtc {
namespace {

// The views point into the string given to parse, so they are valid only as long as that string
// lives.
struct Parsed {
  std::string_view scheme;  // "turn", "turns", "stun", "stuns"
  std::string_view host;    // may be "[v6]"
  std::string_view port;    // empty when absent
  std::string_view query;   // without '?', empty when absent
};

bool valid_port(std::string_view port) {
  // Five digits cap v at 99999, so the sum cannot overflow before the range check. "00080" passes,
  // "0" does not.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 0 && v <= 65535;
}

std::optional<Parsed> parse(std::string_view url) {
  Parsed p;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  p.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);  // tolerate the URI form
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The query is already cut off, so these characters are refused only in the authority. An '@'
  // here would clash with the userinfo that turn_uri_for_stack puts before the host.
  if (rest.find('@') != std::string_view::npos || rest.find('/') != std::string_view::npos) return std::nullopt;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    p.host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      p.port = rest.substr(1);
    }
  } else {
    const std::size_t c = rest.rfind(':');
    p.host = rest.substr(0, c);
    if (c != std::string_view::npos) p.port = rest.substr(c + 1);
    // An IPv6 address needs brackets: "fe80::1" splits at its last colon, leaving host "fe80:",
    // which is refused here.
    if (p.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (p.host.empty()) return std::nullopt;
  // The second test catches "host:", whose empty port would otherwise pass for an absent one and
  // get the default.
  if (!p.port.empty() || rest.ends_with(':')) {
    if (!valid_port(p.port)) return std::nullopt;
  }
  for (char c : p.host) {
    // Without the cast, bytes above 0x7F would compare as negative where char is signed, and be
    // refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '%') return std::nullopt;
  }
  return p;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> turn_uri_for_stack(std::string_view url, std::string_view username,
                                              std::string_view credential) {
  const auto p = parse(url);
  if (!p || (p->scheme != "turn" && p->scheme != "turns")) return std::nullopt;
  const std::string_view port = !p->port.empty() ? p->port : (p->scheme == "turns" ? "5349" : "3478");
  // Encoding keeps ':' and '@' in the credentials from being read as separators: user "a:b" with
  // credential "p@s" becomes "a%3Ab:p%40s@".
  std::string uri = fmt::format("{}://{}:{}@{}:{}", p->scheme, percent_encode(username), percent_encode(credential),
                                p->host, port);
  if (!p->query.empty()) {
    uri += '?';
    uri += p->query;
  }
  return uri;
}

std::optional<std::string> stun_uri_for_stack(std::string_view url) {
  const auto p = parse(url);
  if (!p || (p->scheme != "stun" && p->scheme != "stuns") || !p->query.empty()) return std::nullopt;
  const std::string_view port = !p->port.empty() ? p->port : (p->scheme == "stuns" ? "5349" : "3478");
  return fmt::format("{}://{}:{}", p->scheme, p->host, port);
}

std::optional<std::string> first_stun_uri(const RtcConfiguration& config) {
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      // The first STUN entry decides: if it does not parse, the result is nullopt and later
      // entries are not tried.
      if (url.starts_with("stun:") || url.starts_with("stuns:")) return stun_uri_for_stack(url);
    }
  }
  return std::nullopt;
}

}  // namespace lumaphore::webrtc
