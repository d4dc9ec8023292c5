#pragma once

// One WebSocket connection, as a client (ws:// and wss://) or on a TCP
// connection a server accepted. Nagle's algorithm is off; TLS verifies the
// server certificate against the system's roots (plus an optional extra
// anchor) and the host name, and sends the host name as SNI. Incoming
// messages larger than the cap end the connection. Opening honours the
// awaiting task's cancellation and an optional time limit.
//
// All operations of one connection run on its executor (a strand): spawn the
// tasks that use it there. One read and one write may be in progress at a
// time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumaphore/base/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace lumaphore::network {

struct WsOptions {
  // Largest message accepted from the peer.
  std::size_t max_message_bytes = 1024 * 1024;
  // Bound on opening the connection (resolve, TCP, TLS, handshake).
  std::optional<std::chrono::steady_clock::duration> timeout;
  // An additional trust anchor for wss:// (PEM), e.g. a private CA.
  std::string extra_ca_pem;
};

enum class WsKind { Text, Binary };

struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string data;
};

struct WsReadError {
  enum class Kind { Closed, Eof, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

class WebSocket {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Opens a client connection to a ws:// or wss:// URL. The error text is the
  // client's (without the URL).
  static boost::asio::awaitable<Result<WebSocket, std::string>> connect(std::string_view url, WsOptions options);
  // Server side: the opening handshake on an accepted TCP connection.
  static boost::asio::awaitable<Result<WebSocket, std::string>> accept(boost::asio::ip::tcp::socket socket,
                                                                         WsOptions options);
  // (No default arguments on coroutines: GCC 12 destroys them twice.)
  static boost::asio::awaitable<Result<WebSocket, std::string>> accept(boost::asio::ip::tcp::socket socket) {
    return accept(std::move(socket), WsOptions{});
  }
  // Server side, also reporting the request target (path and query) the
  // client asked for.
  struct Accepted;
  static boost::asio::awaitable<Result<Accepted, std::string>> accept_with_target(
      boost::asio::ip::tcp::socket socket, WsOptions options);
  static boost::asio::awaitable<Result<WebSocket, std::string>> accept_tls(
      boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls, WsOptions options);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  boost::asio::awaitable<Result<WsMessage, WsReadError>> read();
  boost::asio::awaitable<Result<void, std::string>> write_text(std::string_view text);
  boost::asio::awaitable<Result<void, std::string>> write_binary(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<Result<void, std::string>> ping();
  // The closing handshake (best effort), then the TCP connection is closed.
  boost::asio::awaitable<void> close();
  // Drops the TCP connection at once, without a closing handshake; reads and
  // writes in progress end with an error.
  void abort();
  // Called for every ping and pong frame received.
  void on_control_frame(std::function<void()> callback);

  executor_type get_executor() const;

  struct Impl;  // opaque
  explicit WebSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

struct WebSocket::Accepted {
  WebSocket socket;
  std::string target;
};

// The URL without its query, fragment and any user name or password, for
// logs and error texts.
std::string url_without_query(std::string_view url);

}  // namespace lumaphore::network
