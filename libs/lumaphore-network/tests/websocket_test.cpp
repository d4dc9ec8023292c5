#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback.hpp"
#include "lumaphore/network/websocket.hpp"
#include "tls_fixtures.hpp"

namespace {

namespace net = lumaphore::network;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::WebSocket;
using net::WsKind;
using net::WsReadError;
using lumaphore::Err;
using lumaphore::Result;

// A message of `size` printable bytes (text must be UTF-8) whose every byte
// depends on its place, so a reordered or repeated TLS record or TCP segment
// shows.
std::string pattern(std::size_t size, int seed) {
  std::string s(size, ' ');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(' ' + (seed + i * 31 + i / 251) % 95);
  return s;
}

// The server side of wss://: the test certificate for 127.0.0.1.
std::shared_ptr<asio::ssl::context> tls_server_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(std::string_view(net::test_tls::k_good_pem)));
  ctx->use_private_key(asio::buffer(std::string_view(net::test_tls::k_good_key)), asio::ssl::context::pem);
  return ctx;
}

asio::awaitable<lumaphore::Result<void, std::string>> send(WebSocket& ws, WsKind kind, const std::string& data) {
  if (kind == WsKind::Text) co_return co_await ws.write_text(data);
  co_return co_await ws.write_binary(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Both kinds of connection carry every size of message both ways, of both
// kinds, in order, and end with the closing handshake: the server's next
// read reports the close, not a broken connection. Sizes cross TLS's 16 KiB
// record and the socket buffers, so writes complete in several parts.
TEST(WebSocketTransfer, MessagesBothWaysAndClosingHandshakePlainAndTls) {
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 300'000};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    asio::io_context io;
    auto acceptor = net::test::listen_loopback(io);
    auto server_ctx = tls_server_context();
    net::WsOptions options;
    options.timeout = 10s;
    options.max_message_bytes = 1 << 20;
    options.extra_ca_pem = net::test_tls::k_ca_pem;
    auto url = std::string(tls ? "wss://" : "ws://") + net::test::loopback_addr(acceptor) + "/x";

    auto outcome = net::test::run_bounded(io, [&]() -> asio::awaitable<std::string> {
      auto server = [&]() -> asio::awaitable<std::string> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
        Result<WebSocket, std::string> ws = Err(std::string("not accepted"));
        if (tls) {
          ws = co_await WebSocket::accept_tls(std::move(socket), server_ctx, options);
        } else {
          ws = co_await WebSocket::accept(std::move(socket), options);
        }
        if (!ws.ok()) co_return "accept: " + ws.error();
        // Echoes every message with its kind until the viewer closes.
        for (;;) {
          auto m = co_await ws->read();
          if (!m.ok()) co_return m.error().kind == WsReadError::Kind::Closed ? "closed" : "read: " + m.error().text;
          if (!(co_await send(*ws, m->kind, m->data)).ok()) co_return "write failed";
        }
      };
      auto client = [&]() -> asio::awaitable<std::string> {
        auto ws = co_await WebSocket::connect(url, options);
        if (!ws.ok()) co_return "connect: " + ws.error();
        int seed = 0;
        for (auto size : sizes) {
          for (auto kind : {WsKind::Text, WsKind::Binary}) {
            auto sent = pattern(size, seed++);
            if (!(co_await send(*ws, kind, sent)).ok()) co_return "client write failed";
            auto echo = co_await ws->read();
            if (!echo.ok()) co_return "client read: " + echo.error().text;
            if (echo->kind != kind || echo->data != sent) co_return "echo differs at size " + std::to_string(size);
          }
        }
        if (!(co_await ws->ping()).ok()) co_return "ping failed";
        co_await ws->close();
        co_return "done";
      };
      // A side that fails leaves the other waiting: the deadline ends both.
      asio::steady_timer deadline(co_await asio::this_coro::executor, 20s);
      auto r = co_await ((server() && client()) || deadline.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return std::string("deadline");
      auto [s, c] = std::get<0>(r);
      co_return c + "/" + s;
    }, 30s);
    EXPECT_EQ(outcome, "done/closed");
  }
}

// A time limit ends a handshake the peer never answers, over TLS too: the
// cancellation reaches the read the handshake waits in.
TEST(WebSocketTransfer, TimeLimitEndsAnUnansweredHandshake) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    asio::io_context io;
    auto acceptor = net::test::listen_loopback(io);
    auto server_ctx = tls_server_context();
    auto url = std::string(tls ? "wss://" : "ws://") + net::test::loopback_addr(acceptor) + "/x";
    auto error = net::test::run_bounded(io, [&]() -> asio::awaitable<std::string> {
      auto server = [&]() -> asio::awaitable<void> {
        // Completes TLS (when asked), then never answers the upgrade request.
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        if (tls) {
          asio::ssl::stream<asio::ip::tcp::socket> s(std::move(socket), *server_ctx);
          co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
          asio::steady_timer hold(co_await asio::this_coro::executor, 20s);
          co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        } else {
          asio::steady_timer hold(co_await asio::this_coro::executor, 20s);
          co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      };
      auto client = [&]() -> asio::awaitable<std::string> {
        net::WsOptions options;
        options.timeout = 200ms;
        options.extra_ca_pem = net::test_tls::k_ca_pem;
        auto ws = co_await WebSocket::connect(url, options);
        co_return ws.ok() ? "connected" : ws.error();
      };
      // The server's hold ends when the client side is done.
      auto r = co_await (client() || server());
      co_return r.index() == 0 ? std::get<0>(r) : "server ended first";
    }, 10s);
    EXPECT_EQ(error, "timed out");
  }
}

}  // namespace
