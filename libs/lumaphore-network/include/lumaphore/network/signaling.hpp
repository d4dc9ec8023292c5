#pragma once

// Local-network signaling: one WebSocket between viewer and host carrying
// SignalingMessage JSON text frames. `SignalingClient` is the viewer's end,
// `SignalingHost` the host's end on a connection it accepted. Each runs a
// pump task that moves messages between the socket and two queues; the
// channel ends when the peer closes, on a socket failure, or when the last
// copy of the end's handle is dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lumaphore/base/result.hpp"
#include "lumaphore/network/async/channel.hpp"
#include "lumaphore/network/signaling_message.hpp"
#include "lumaphore/network/websocket.hpp"

namespace lumaphore::network {

// Messages read from the peer and not yet taken; past this the peer is
// flooding and the connection is ended.
inline constexpr std::size_t kMaxIncomingSignalingMessages = 1024;
// Opening the LAN signaling WebSocket gives up after this long.
inline constexpr std::chrono::seconds kSignalingConnectTimeout{10};

class SignalingError {
 public:
  struct Connect {
    std::string text;
    bool operator==(const Connect&) const = default;
  };
  struct WebSocket {
    std::string text;
    bool operator==(const WebSocket&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  using Variant = std::variant<Connect, WebSocket, Timeout, Closed>;

  SignalingError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::remove_cvref_t<T>, Variant>>>
  SignalingError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Variant value;

  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  std::string to_string() const;
  bool operator==(const SignalingError&) const = default;
};

// A message, nothing waiting (none), or Closed once the channel has ended
// and every message was taken.
using SignalingTryRecv = Result<std::optional<SignalingMessage>, SignalingError>;

using SharedSignalingReceiver = std::shared_ptr<async::Receiver<SignalingMessage>>;

// "ws://" + addr unless addr already starts with "ws://" or "wss://".
std::string ws_url(std::string_view addr);

SignalingTryRecv try_recv_shared(const SharedSignalingReceiver& incoming);

struct SignalingConnectOptions {
  std::optional<std::chrono::steady_clock::duration> timeout = kSignalingConnectTimeout;
  std::string extra_ca_pem;
};

class SignalingClient {
 public:
  // Opens the WebSocket and starts the pump on the calling task's executor.
  // Cancellable through the awaiting task.
  static boost::asio::awaitable<Result<SignalingClient, SignalingError>> connect(
      std::string url, SignalingConnectOptions options);
  static boost::asio::awaitable<Result<SignalingClient, SignalingError>> connect(std::string url) {
    return connect(std::move(url), SignalingConnectOptions{});
  }

  // Queues `message` for the peer; dropped once the channel has ended.
  void send(SignalingMessage message) const;
  // The next message, or none once the channel has ended and all were taken.
  boost::asio::awaitable<std::optional<SignalingMessage>> recv() const;
  SignalingTryRecv try_recv() const;

  const SharedSignalingReceiver& incoming() const noexcept { return incoming_; }

 private:
  SignalingClient(SharedSignalingReceiver in, async::Sender<SignalingMessage> out)
      : incoming_(std::move(in)), outgoing_(std::move(out)) {}
  SharedSignalingReceiver incoming_;
  async::Sender<SignalingMessage> outgoing_;
};

class SignalingHost {
 public:
  // Starts the pump on an accepted, upgraded connection.
  static SignalingHost start(WebSocket socket);

  void send(SignalingMessage message) const;
  boost::asio::awaitable<std::optional<SignalingMessage>> recv();
  SignalingTryRecv try_recv();
  // True once the pump has ended. Dropping the host does not stop the pump
  // until the last sender is gone.
  bool finished() const noexcept { return finished_->load(); }

 private:
  SignalingHost(async::Receiver<SignalingMessage> in, async::Sender<SignalingMessage> out,
                std::shared_ptr<std::atomic<bool>> finished)
      : incoming_(std::move(in)), outgoing_(std::move(out)), finished_(std::move(finished)) {}
  async::Receiver<SignalingMessage> incoming_;
  async::Sender<SignalingMessage> outgoing_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Moves messages between `socket` and the two queues until the peer closes,
// the socket fails, the incoming queue overflows or every outgoing sender is
// gone. Exposed for the host-side tools.
boost::asio::awaitable<void> run_signaling_pump(WebSocket socket,
                                                async::Receiver<SignalingMessage> outgoing,
                                                async::Sender<SignalingMessage> incoming);

}  // namespace lumaphore::network

template <>
struct fmt::formatter<lumaphore::network::SignalingError> : fmt::formatter<std::string_view> {
  auto format(const lumaphore::network::SignalingError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
