#include "lumaphore/network/websocket.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include "lumaphore/base/clear_text_url.hpp"
#include "no_throw.hpp"

namespace lumaphore::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {


using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

struct WebSocket::Impl {
  explicit Impl(PlainWs s) : ws(std::in_place_type<PlainWs>, std::move(s)) {}
  Impl(TlsWs s, std::shared_ptr<asio::ssl::context> c) : tls(std::move(c)), ws(std::in_place_type<TlsWs>, std::move(s)) {}

  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that refers to it
  std::variant<PlainWs, TlsWs> ws;
  beast::flat_buffer buffer;
  std::function<void()> on_control;

  template <class F>
  decltype(auto) with(F&& f) {
    return std::visit(std::forward<F>(f), ws);
  }

  void configure(std::size_t max_message) {
    with([&](auto& s) {
      beast::get_lowest_layer(s).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = websocket::stream_base::none();
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      s.set_option(t);
      s.read_message_max(max_message);
      s.auto_fragment(false);
      s.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close && on_control) on_control();
      });
    });
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

std::string url_without_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return without_userinfo(cut == std::string_view::npos ? url : url.substr(0, cut));
}

namespace {

struct Target {
  bool tls = false;
  std::string host;       // for resolving, certificate check and SNI
  std::string port;
  std::string host_header;
  std::string path;       // request target: path and query
};

Result<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Err(fmt::format("invalid URL ({})", parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  auto scheme = u.scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Err(std::string("URL scheme must be ws or wss"));
  }
  if (!u.has_authority() || u.host_address().empty()) return Err(std::string("URL without host"));
  if (u.has_userinfo()) return Err(std::string("URL with user information is not supported"));
  t.host = u.host_address();
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return t;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>, std::string>> open(Target t, WsOptions options) {
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kNoThrow);
  if (rec) co_return Err(fmt::format("resolve failed: {}", describe(rec)));

  beast::tcp_stream stream(ex);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kNoThrow);
  (void)ep;
  if (cec) co_return Err(fmt::format("connect failed: {}", describe(cec)));
  stream.socket().set_option(tcp::no_delay(true));

  std::shared_ptr<WebSocket::Impl> impl;
  if (t.tls) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->set_default_verify_paths();
    if (!options.extra_ca_pem.empty()) {
      boost::system::error_code ec;
      ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
      if (ec) co_return Err(fmt::format("bad trust anchor: {}", describe(ec)));
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    TlsWs ws(std::move(stream), *ctx);
    auto& ssl = ws.next_layer();
    ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
    if (!is_ip_address(t.host) && !SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str()))
      co_return Err(std::string("TLS: cannot set server name"));
    auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (hec) co_return Err(fmt::format("TLS handshake failed: {}", describe(hec)));
    impl = std::make_shared<WebSocket::Impl>(std::move(ws), std::move(ctx));
  } else {
    impl = std::make_shared<WebSocket::Impl>(PlainWs(std::move(stream)));
  }
  impl->configure(options.max_message_bytes);
  boost::system::error_code wec;
  co_await impl->with([&](auto& s) -> asio::awaitable<void> {
    auto [ec] = co_await s.async_handshake(t.host_header, t.path, kNoThrow);
    wec = ec;
  });
  if (wec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(wec)));
  co_return impl;
}

template <class T>
asio::awaitable<Result<T, std::string>> bounded(asio::awaitable<Result<T, std::string>> op,
                                                std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) co_return co_await std::move(op);
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  auto r = co_await (std::move(op) || timer.async_wait(kNoThrow));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Err(std::string("timed out"));
}

}  // namespace

asio::awaitable<Result<WebSocket, std::string>> WebSocket::connect(std::string_view url, WsOptions options) {
  auto target = parse_target(url);
  if (!target.ok()) co_return Err(std::move(target).error());
  auto limit = options.timeout;
  auto op = open(std::move(target).value(), std::move(options));
  auto r = co_await bounded(std::move(op), limit);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return WebSocket(std::move(r).value());
}

namespace {

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>, std::string>> accept_plain(tcp::socket socket,
                                                                                      std::size_t max_message) {
  socket.set_option(tcp::no_delay(true));
  auto ex = asio::make_strand(socket.get_executor());
  auto protocol = socket.local_endpoint().protocol();
  beast::tcp_stream stream(tcp::socket(ex, protocol, socket.release()));
  auto impl = std::make_shared<WebSocket::Impl>(PlainWs(std::move(stream)));
  impl->configure(max_message);
  auto [ec] = co_await std::get<PlainWs>(impl->ws).async_accept(kNoThrow);
  if (ec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(ec)));
  co_return impl;
}

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>, std::string>> accept_secure(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, std::size_t max_message) {
  socket.set_option(tcp::no_delay(true));
  auto ex = asio::make_strand(socket.get_executor());
  auto protocol = socket.local_endpoint().protocol();
  beast::tcp_stream stream(tcp::socket(ex, protocol, socket.release()));
  TlsWs ws(std::move(stream), *tls);
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (hec) co_return Err(fmt::format("TLS handshake failed: {}", describe(hec)));
  auto impl = std::make_shared<WebSocket::Impl>(std::move(ws), std::move(tls));
  impl->configure(max_message);
  auto [ec] = co_await std::get<TlsWs>(impl->ws).async_accept(kNoThrow);
  if (ec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(ec)));
  co_return impl;
}

asio::awaitable<Result<std::pair<std::shared_ptr<WebSocket::Impl>, std::string>, std::string>> accept_reading_target(
    tcp::socket socket, std::size_t max_message) {
  socket.set_option(tcp::no_delay(true));
  auto ex = asio::make_strand(socket.get_executor());
  auto protocol = socket.local_endpoint().protocol();
  beast::tcp_stream stream(tcp::socket(ex, protocol, socket.release()));
  beast::flat_buffer buffer;
  beast::http::request_parser<beast::http::empty_body> parser;
  parser.header_limit(16 * 1024);
  auto [rec, n] = co_await beast::http::async_read(stream, buffer, parser, kNoThrow);
  (void)n;
  if (rec) co_return Err(fmt::format("reading the request failed: {}", describe(rec)));
  auto request = parser.release();
  std::string target(request.target());
  auto impl = std::make_shared<WebSocket::Impl>(PlainWs(std::move(stream)));
  impl->configure(max_message);
  auto [ec] = co_await std::get<PlainWs>(impl->ws).async_accept(request, kNoThrow);
  if (ec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(ec)));
  co_return std::pair(impl, target);
}

}  // namespace

asio::awaitable<Result<WebSocket::Accepted, std::string>> WebSocket::accept_with_target(tcp::socket socket,
                                                                                         WsOptions options) {
  auto op = accept_reading_target(std::move(socket), options.max_message_bytes);
  auto r = co_await bounded(std::move(op), options.timeout);
  if (!r.ok()) co_return Err(std::move(r).error());
  auto [impl, target] = std::move(r).value();
  co_return Accepted{WebSocket(std::move(impl)), std::move(target)};
}

asio::awaitable<Result<WebSocket, std::string>> WebSocket::accept(tcp::socket socket, WsOptions options) {
  auto op = accept_plain(std::move(socket), options.max_message_bytes);
  auto r = co_await bounded(std::move(op), options.timeout);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return WebSocket(std::move(r).value());
}

asio::awaitable<Result<WebSocket, std::string>> WebSocket::accept_tls(tcp::socket socket,
                                                                      std::shared_ptr<asio::ssl::context> tls,
                                                                      WsOptions options) {
  auto op = accept_secure(std::move(socket), std::move(tls), options.max_message_bytes);
  auto r = co_await bounded(std::move(op), options.timeout);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return WebSocket(std::move(r).value());
}

asio::awaitable<Result<WsMessage, WsReadError>> WebSocket::read() {
  auto impl = impl_;
  impl->buffer.clear();
  boost::system::error_code ec;
  bool text = false;
  co_await impl->with([&](auto& s) -> asio::awaitable<void> {
    auto [e, n] = co_await s.async_read(impl->buffer, kNoThrow);
    (void)n;
    ec = e;
    text = s.got_text();
  });
  if (ec) {
    if (ec == websocket::error::closed) co_return Err(WsReadError{WsReadError::Kind::Closed, describe(ec)});
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
      co_return Err(WsReadError{WsReadError::Kind::Eof, describe(ec)});
    co_return Err(WsReadError{WsReadError::Kind::Failed, describe(ec)});
  }
  WsMessage m{text ? WsKind::Text : WsKind::Binary, beast::buffers_to_string(impl->buffer.data())};
  impl->buffer.clear();
  co_return m;
}

asio::awaitable<Result<void, std::string>> WebSocket::write_text(std::string_view text) {
  auto impl = impl_;
  boost::system::error_code ec;
  co_await impl->with([&](auto& s) -> asio::awaitable<void> {
    s.text(true);
    auto [e, n] = co_await s.async_write(asio::buffer(text.data(), text.size()), kNoThrow);
    (void)n;
    ec = e;
  });
  if (ec) co_return Err(describe(ec));
  co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> WebSocket::write_binary(std::span<const std::uint8_t> bytes) {
  auto impl = impl_;
  boost::system::error_code ec;
  co_await impl->with([&](auto& s) -> asio::awaitable<void> {
    s.binary(true);
    auto [e, n] = co_await s.async_write(asio::buffer(bytes.data(), bytes.size()), kNoThrow);
    (void)n;
    ec = e;
  });
  if (ec) co_return Err(describe(ec));
  co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> WebSocket::ping() {
  auto impl = impl_;
  boost::system::error_code ec;
  co_await impl->with([&](auto& s) -> asio::awaitable<void> {
    auto [e] = co_await s.async_ping({}, kNoThrow);
    ec = e;
  });
  if (ec) co_return Err(describe(ec));
  co_return Result<void, std::string>{};
}

asio::awaitable<void> WebSocket::close() {
  auto impl = impl_;
  co_await impl->with([&](auto& s) -> asio::awaitable<void> {
    if (s.is_open()) {
      beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
      co_await s.async_close(websocket::close_code::normal, kNoThrow);
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().close(ignored);
  });
}

void WebSocket::abort() {
  impl_->with([](auto& s) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(s).socket().close(ignored);
  });
}

void WebSocket::on_control_frame(std::function<void()> callback) { impl_->on_control = std::move(callback); }

WebSocket::executor_type WebSocket::get_executor() const {
  return impl_->with([](auto& s) -> executor_type { return s.get_executor(); });
}

}  // namespace lumaphore::network
