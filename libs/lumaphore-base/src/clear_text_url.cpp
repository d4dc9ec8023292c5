#include "lumaphore/base/clear_text_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace lumaphore {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) noexcept {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > 64) return false;
  const std::string h = lower(host);
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoopback6);
  }
  return false;
}

Result<void, std::string> check_coordinator_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return Err(std::string("coordinator URL has no scheme"));
  const std::string scheme = lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return Err(std::string("coordinator URL has no host"));
  if (scheme == "https" || scheme == "wss") return {};
  if (scheme != "http" && scheme != "ws") {
    return Err(std::string("coordinator URL scheme must be https (or http to a loopback host)"));
  }
  if (is_loopback_host(host)) return {};
  return Err(fmt::format("plain {}:// is only allowed to a loopback host; use {}s:// for {}", scheme, scheme, host));
}

std::string without_userinfo(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto authority_start = sep + 3;
  const auto authority_end = std::min(url.size(), url.find_first_of("/?#", authority_start));
  const auto at = url.substr(authority_start, authority_end - authority_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out.append(url.substr(authority_start + at + 1));
  return out;
}

}  // namespace lumaphore
