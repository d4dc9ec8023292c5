#pragma once

// Which coordinator URLs may carry tokens. Plain http:// and ws:// send
// them in the clear, so they are allowed only to a loopback host (the
// development default is one); https:// and wss:// go anywhere.

#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"

namespace lumaphore {

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback address
// (in brackets or not); letter case is ignored.
bool is_loopback_host(std::string_view host) noexcept;

// Refuses (with a text naming the host, never the rest of the URL) a URL
// whose scheme is not http, https, ws or wss, that has no host, or that is
// plain http or ws to a host that is not loopback.
Result<void, std::string> check_coordinator_url(std::string_view url);

// The URL as it may be shown or logged: any "user:password@" before the host
// is left out. Text without "://" comes back unchanged.
std::string without_userinfo(std::string_view url);

}  // namespace lumaphore
