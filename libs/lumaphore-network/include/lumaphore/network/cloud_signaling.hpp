#pragma once

// Signaling relayed through the coordinator. `CloudSignalingAdapter` gives
// the media session the shape of local-network signaling while a task keeps
// one WebSocket to the coordinator open: it registers this device, sends
// each outgoing message as a relay request to the peer device, tracks the
// coordinator's replies through a RelayQueue, pings, and after a loss
// reconnects forever with back-off, a fresh access token and a resend of
// every unacknowledged relay.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lumaphore/base/result.hpp"
#include "lumaphore/network/async/channel.hpp"
#include "lumaphore/network/cloud_messages.hpp"
#include "lumaphore/network/signaling.hpp"
#include "lumaphore/network/uuid.hpp"
#include "lumaphore/network/websocket.hpp"

namespace lumaphore::network {

// A fresh access token, or the display text of why there is none. Each call
// starts an independent request; callable from any thread.
using TokenProvider = std::function<boost::asio::awaitable<Result<std::string, std::string>>()>;

// The adapter's timers; tests shorten them.
struct CloudSignalingTimings {
  std::chrono::steady_clock::duration keepalive_tick = std::chrono::seconds(2);
  // Lost when at a tick this long or longer has passed since the last frame
  // (more than 11 whole seconds).
  std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(12);
  std::chrono::steady_clock::duration idle_wakeup = std::chrono::seconds(3600);
  std::chrono::steady_clock::duration attempt_limit = std::chrono::seconds(10);
  std::array<std::chrono::steady_clock::duration, 4> reconnect_backoff = {
      std::chrono::milliseconds(250), std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
  // Reconnect failures are logged for attempts 1, 1 + period, ...
  std::uint64_t failure_log_period = 10;
};

struct CloudSignalingConfig {
  std::string coordinator_base_url;
  std::string access_token;  // never printed or logged
  Uuid local_device_id;
  Uuid peer_device_id;
  std::optional<TokenProvider> token_provider;
  CloudSignalingTimings timings;
  std::string extra_ca_pem;  // an additional trust anchor for wss://

  CloudSignalingConfig with_token_provider(TokenProvider provider) &&;
  // Type name, base URL, both device ids and whether a provider is attached.
  std::string debug_string() const;
};

// base (trailing "/" removed, http(s) turned into ws(s)) + "/signal?token="
// + the percent-encoded token.
std::string ws_signal_url(std::string_view base_url, std::string_view token);

// Opens the signal URL and registers `local_device_id`; returns the socket
// once the coordinator confirmed the registration.
boost::asio::awaitable<Result<WebSocket, SignalingError>> open_signal(std::string url, Uuid local_device_id,
                                                                      std::string extra_ca_pem);

class CloudSignalingAdapter {
 public:
  static boost::asio::awaitable<Result<CloudSignalingAdapter, SignalingError>> connect(CloudSignalingConfig config);

  void send(SignalingMessage message) const;
  boost::asio::awaitable<std::optional<SignalingMessage>> recv() const;
  SignalingTryRecv try_recv() const;

 private:
  CloudSignalingAdapter(SharedSignalingReceiver in, async::Sender<SignalingMessage> out)
      : incoming_(std::move(in)), outgoing_(std::move(out)) {}
  SharedSignalingReceiver incoming_;
  async::Sender<SignalingMessage> outgoing_;
};

}  // namespace lumaphore::network
