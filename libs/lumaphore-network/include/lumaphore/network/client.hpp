#pragma once

// The host's control WebSocket endpoint.

#include <chrono>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"

namespace lumaphore::network {

inline constexpr std::string_view kDefaultControlAddr = "127.0.0.1:9847";

struct ControlClient {
  std::string url;
  std::chrono::steady_clock::duration timeout;

  // "ws://127.0.0.1:9847" with a 5 s time-out.
  static ControlClient loopback_default();
  // The same time-out; `addr` as it is when it starts with "ws://" or
  // "wss://", else "ws://" + addr.
  ControlClient with_addr(std::string_view addr) const;
};

// Keystrokes and clipboard text travel on this socket and the endpoint has
// no authentication of its own: plain ws:// is allowed only to a loopback
// host (127.0.0.0/8, ::1, "localhost"); any other host needs wss://.
Result<void, std::string> check_control_url(std::string_view url);

}  // namespace lumaphore::network
