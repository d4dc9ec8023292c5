/*
 * Builds control endpoint settings from an address and decides which control URLs are acceptable.
 * The builders only format text and carry the timeout; judging a URL is left to the separate
 * check.
 */
#include "lumaphore/network/client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace lumaphore::network {

ControlClient ControlClient::loopback_default() {
  return ControlClient{fmt::format("ws://{}", kDefaultControlAddr), std::chrono::seconds(5)};
}

ControlClient ControlClient::with_addr(std::string_view addr) const {
  std::string u = addr.starts_with("ws://") || addr.starts_with("wss://") ? std::string(addr)
                                                                          : fmt::format("ws://{}", addr);
  return ControlClient{std::move(u), timeout};
}

Result<void, std::string> check_control_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err{std::string("invalid control URL")};
  // Accepted before the host is looked at, so wss may name any host.
  if (parsed->scheme() == "wss") return {};
  if (parsed->scheme() != "ws") return Err{std::string("control URL scheme must be ws or wss")};
  // Comes without the brackets of an IPv6 literal: "[::1]" gives "::1", which make_address can
  // parse.
  std::string host = parsed->host_address();
  if (host == "localhost") return {};
  boost::system::error_code ec;
  // Nothing is resolved: a DNS name other than localhost sets ec instead of throwing, and is
  // refused below.
  auto address = boost::asio::ip::make_address(host, ec);
  if (!ec && address.is_loopback()) return {};
  return Err{std::string("plain ws:// is only allowed to a loopback host; use wss:// for ") + host};
}

}  // namespace lumaphore::network
