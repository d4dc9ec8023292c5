/*
 * Opens, accepts and runs WebSocket connections over plain TCP or TLS, as coroutines that report
 * failed handshakes and transfers as values. Connecting parses the URL, resolves, connects, does
 * the TLS handshake for wss and then the WebSocket handshake; accepting starts from a socket that
 * is already connected. Both ways end in a shared Impl that is configured before its WebSocket
 * handshake, and both run under one optional time limit that spans the whole sequence. A stream
 * type that hides whether TLS is present lets reading, writing and closing share one code path.
 */
#include "lumaphore/network/websocket.hpp"

#include <array>
#include <memory>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>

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

using error_code = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The first non-empty buffers of a sequence, at most eight, held by value. A
// read or write of "some" bytes may use fewer buffers than it is given, and
// eight cover what the WebSocket code hands over (a frame header, its
// payload and a little more).
template <class Buffer>
struct FirstBuffers {
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  // Entries from count onwards stay default-constructed; begin() and end() expose just the filled
  // ones.
  std::array<Buffer, 8> items{};
  std::size_t count = 0;

  const Buffer* begin() const noexcept { return items.data(); }
  const Buffer* end() const noexcept { return items.data() + count; }

  template <class Sequence>
  static FirstBuffers of(const Sequence& sequence) {
    FirstBuffers out;
    for (auto it = asio::buffer_sequence_begin(sequence), last = asio::buffer_sequence_end(sequence);
         it != last && out.count < out.items.size(); ++it) {
      Buffer buffer(*it);
      // Empty buffers are skipped so that they do not use up slots: sizes 0, 14, 0, 4096 give a
      // count of 2.
      if (buffer.size() != 0) out.items[out.count++] = buffer;
    }
    return out;
  }
};

// A completion handler behind one type, keeping what the operations under
// it ask of a handler: the executor it completes on and the slot through
// which it is cancelled (a time limit cancels a handshake that way).
template <class Signature>
class ErasedHandler;

// Owns the wrapped handler through a unique_ptr, so it can be moved but not copied, and it fits
// handlers that are themselves move-only.
template <class... Args>
class ErasedHandler<void(Args...)> {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  // A handler without an executor of its own completes on the fallback, which the callers below
  // set to the stream's executor.
  template <class Handler>
  ErasedHandler(Handler handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        call_(std::make_unique<Call<Handler>>(std::move(handler))) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  // Can be called once: call_ is null afterwards. The local pointer keeps the wrapped handler
  // alive until run() returns, even if this object is destroyed meanwhile.
  void operator()(Args... args) {
    auto call = std::move(call_);  // the handler may start the next operation
    call->run(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(Args... args) = 0;
  };
  template <class Handler>
  struct Call final : Base {
    explicit Call(Handler h) : handler(std::move(h)) {}
    void run(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };

  // The order of these members matters. They are initialised as declared, so the executor and the
  // slot are read from the handler before call_ moves it away.
  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<Base> call_;
};

// A TCP stream with or without TLS on it, behind one type: the WebSocket
// machinery is then compiled once, and only the byte transfers below choose
// between the two.
class MaybeTlsStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using TransferHandler = ErasedHandler<void(error_code, std::size_t)>;
  using TeardownHandler = ErasedHandler<void(error_code)>;

  explicit MaybeTlsStream(beast::tcp_stream plain) : stream_(std::in_place_type<beast::tcp_stream>, std::move(plain)) {}
  explicit MaybeTlsStream(TlsStream tls) : stream_(std::in_place_type<TlsStream>, std::move(tls)) {}

  executor_type get_executor() noexcept { return next_layer().get_executor(); }

  // The TCP stream under TLS, if any (what get_lowest_layer reaches).
  beast::tcp_stream& next_layer() noexcept {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<beast::tcp_stream>(stream_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // The initiation keeps a raw pointer to this stream and copies of the buffer descriptors, not
    // of the bytes. The stream must stay where it is, and the memory must stay valid, until the
    // operation completes.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, FirstBuffers<asio::mutable_buffer> first) {
          read_some(first, TransferHandler(std::move(handler), get_executor()));
        },
        token, FirstBuffers<asio::mutable_buffer>::of(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Follows the same route as a read: trim the sequence, erase the handler, then let write_some
    // choose the transport.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, FirstBuffers<asio::const_buffer> first) {
          write_some(first, TransferHandler(std::move(handler), get_executor()));
        },
        token, FirstBuffers<asio::const_buffer>::of(buffers));
  }

  // The end of the connection after a closing handshake: a TLS close
  // notification first where TLS runs, then the TCP shutdown.
  void teardown(beast::role_type role, TeardownHandler handler) {
    std::visit(
        [&](auto& s) {
          using websocket::async_teardown;
          // The unqualified call lets overload resolution pick the teardown that matches the
          // stream held in the variant, be it TCP or TLS.
          async_teardown(role, s, std::move(handler));
        },
        stream_);
  }

 private:
  void read_some(const FirstBuffers<asio::mutable_buffer>& buffers, TransferHandler handler) {
    // visit runs the lambda exactly once, for the stream that is held, so moving the handler
    // inside it is sound.
    std::visit([&](auto& s) { s.async_read_some(buffers, std::move(handler)); }, stream_);
  }
  void write_some(const FirstBuffers<asio::const_buffer>& buffers, TransferHandler handler) {
    std::visit([&](auto& s) { s.async_write_some(buffers, std::move(handler)); }, stream_);
  }

  // Chosen by the constructor; no method switches the alternative afterwards, so a connection
  // keeps its transport for life.
  std::variant<beast::tcp_stream, TlsStream> stream_;
};

// Found by the WebSocket stream's closing handshake.
template <class Handler>
void async_teardown(beast::role_type role, MaybeTlsStream& stream, Handler&& handler) {
  stream.teardown(role, MaybeTlsStream::TeardownHandler(std::forward<Handler>(handler), stream.get_executor()));
}

using Ws = websocket::stream<MaybeTlsStream>;

std::string describe(const error_code& ec) { return ec.message(); }

}  // namespace

// State of one connection, held by shared_ptr so that running coroutines can share it. It must not
// be moved once configure() has run, because the control callback stores a raw pointer to it.
struct WebSocket::Impl {
  explicit Impl(beast::tcp_stream plain) : ws(MaybeTlsStream(std::move(plain))) {}
  Impl(TlsStream stream, std::shared_ptr<asio::ssl::context> context)
      : tls(std::move(context)), ws(MaybeTlsStream(std::move(stream))) {}

  // Null for plain connections. It is declared before ws because members are destroyed in reverse
  // order.
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that refers to it
  Ws ws;
  // Receives the message being read. Since read() clears and refills it, two reads must not
  // overlap.
  beast::flat_buffer buffer;
  std::function<void()> on_control;

  // Has to run before the WebSocket handshake, so that the limits and the callback are in place
  // when the first frame arrives.
  void configure(std::size_t max_message) {
    // Turns off the TCP stream's own timer. Time limits come from bounded() while a connection is
    // set up and from close() while it ends.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    // With these timeouts off, a silent peer is not dropped and no automatic ping is sent.
    // Detecting a dead connection is left to the caller, who has ping() and on_control_frame() for
    // it.
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    // A longer incoming message makes the pending read fail, which read() reports as Failed.
    ws.read_message_max(max_message);
    // Sends each message as a single frame instead of splitting it to fit the write buffer.
    ws.auto_fragment(false);
    // Beast calls this while a read works through incoming frames, so pings and pongs go unnoticed
    // when no read is running. Close frames are left out, as the end of the connection reaches the
    // caller through read().
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && on_control) on_control();
    });
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// Cuts at whichever of '?' and '#' comes first, so a tail of "/a?x=1#y" becomes "/a"; only then is
// the rest handed to without_userinfo. A URL with neither character is passed on whole.
std::string url_without_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return without_userinfo(cut == std::string_view::npos ? url : url.substr(0, cut));
}

namespace {

struct Target {
  bool tls = false;
  std::string host;       // for resolving, certificate check and SNI
  std::string port;
  // Keeps the host as the URL writes it, with the port if one is given. An IPv6 literal has its
  // brackets here, while host holds it without them.
  std::string host_header;
  std::string path;       // request target: path and query
};

// Checks the URL before any network activity and copies what it needs into owned strings, so a
// Target does not depend on the caller's text.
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
  // An explicit port wins; otherwise the scheme decides, 443 for wss and 80 for ws.
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  // A request target cannot be empty. A URL with the query "x=1" but no path ends up as "/?x=1".
  if (t.path.empty()) t.path = "/";
  // The query keeps its percent-encoding. A fragment is not copied, since it is no part of an HTTP
  // request.
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return t;
}

// Relies on the host having no brackets, as Target::host does; a bracketed IPv6 literal would not
// parse.
bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Runs the client steps in order and stops at the first failure, with a message that names the
// step. Being one coroutine, it lets bounded() cancel whichever step is pending.
asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>, std::string>> open(Target t, WsOptions options) {
  // This strand becomes the stream's executor and is what WebSocket::get_executor() later returns,
  // so work run there is serialised even on a context with several threads.
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kNoThrow);
  if (rec) co_return Err(fmt::format("resolve failed: {}", describe(rec)));

  beast::tcp_stream stream(ex);
  // Tries the resolved endpoints one after another until one connects.
  auto [cec, ep] = co_await stream.async_connect(endpoints, kNoThrow);
  (void)ep;
  if (cec) co_return Err(fmt::format("connect failed: {}", describe(cec)));
  // Small frames go out at once instead of being held back to be merged with later data.
  stream.socket().set_option(tcp::no_delay(true));

  std::shared_ptr<WebSocket::Impl> impl;
  if (t.tls) {
    // A context of its own for this connection, so extra_ca_pem widens the trust of this
    // connection alone.
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->set_default_verify_paths();
    // The extra authority is added to the system's default ones and does not replace them. A PEM
    // text that cannot be loaded ends the attempt before the handshake.
    if (!options.extra_ca_pem.empty()) {
      boost::system::error_code ec;
      ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
      if (ec) co_return Err(fmt::format("bad trust anchor: {}", describe(ec)));
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    TlsStream ssl(std::move(stream), *ctx);
    // verify_peer checks the certificate chain; this callback also checks that the certificate
    // belongs to the host. Without it, a valid certificate for some other name would be accepted.
    // Both must be set before the handshake.
    ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
    // Server name indication carries DNS names only, so it is left out when the URL holds an IP
    // address.
    if (!is_ip_address(t.host) && !SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str()))
      co_return Err(std::string("TLS: cannot set server name"));
    auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (hec) co_return Err(fmt::format("TLS handshake failed: {}", describe(hec)));
    // Moving the pointer leaves the context object itself in place, so the stream built from it
    // stays valid while Impl takes over ownership.
    impl = std::make_shared<WebSocket::Impl>(std::move(ssl), std::move(ctx));
  } else {
    impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  }
  impl->configure(options.max_message_bytes);
  auto [wec] = co_await impl->ws.async_handshake(t.host_header, t.path, kNoThrow);
  if (wec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(wec)));
  co_return impl;
}

// Races op against a timer; whichever finishes first cancels the other. An Err returned by op
// counts as finishing, so a failed step is reported at once and does not wait for the limit. With
// no limit set, op is simply awaited.
template <class T>
asio::awaitable<Result<T, std::string>> bounded(asio::awaitable<Result<T, std::string>> op,
                                                std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) co_return co_await std::move(op);
  // An awaitable does not start until it is awaited, so op has done nothing yet and the limit
  // covers all of its steps.
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  auto r = co_await (std::move(op) || timer.async_wait(kNoThrow));
  // Index 0 means op won and holds its result; the other index means the timer ran out first.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Err(std::string("timed out"));
}

}  // namespace

asio::awaitable<Result<WebSocket, std::string>> WebSocket::connect(std::string_view url, WsOptions options) {
  // A bad URL is reported here, before a socket exists.
  auto target = parse_target(url);
  if (!target.ok()) co_return Err(std::move(target).error());
  // Read before options is moved into open() on the next line.
  auto limit = options.timeout;
  // This only creates the coroutine; resolving starts once bounded() awaits it.
  auto op = open(std::move(target).value(), std::move(options));
  auto r = co_await bounded(std::move(op), limit);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return WebSocket(std::move(r).value());
}

namespace {

// Server side without TLS: moves the accepted socket to a strand, then answers the upgrade
// request.
asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>, std::string>> accept_plain(tcp::socket socket,
                                                                                      std::size_t max_message) {
  socket.set_option(tcp::no_delay(true));
  auto ex = asio::make_strand(socket.get_executor());
  // Has to be read before release(), which takes the native handle out of the old socket. The new
  // socket needs the protocol to adopt that handle on the strand.
  auto protocol = socket.local_endpoint().protocol();
  beast::tcp_stream stream(tcp::socket(ex, protocol, socket.release()));
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  impl->configure(max_message);
  auto [ec] = co_await impl->ws.async_accept(kNoThrow);
  if (ec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(ec)));
  co_return impl;
}

// Like accept_plain, with a TLS server handshake in front. The context must not be null; being
// shared, it can serve many connections at once.
asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>, std::string>> accept_secure(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, std::size_t max_message) {
  socket.set_option(tcp::no_delay(true));
  auto ex = asio::make_strand(socket.get_executor());
  auto protocol = socket.local_endpoint().protocol();
  beast::tcp_stream stream(tcp::socket(ex, protocol, socket.release()));
  TlsStream ssl(std::move(stream), *tls);
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (hec) co_return Err(fmt::format("TLS handshake failed: {}", describe(hec)));
  // Impl keeps its own share of the context, so the caller may drop theirs while the connection
  // lives.
  auto impl = std::make_shared<WebSocket::Impl>(std::move(ssl), std::move(tls));
  impl->configure(max_message);
  auto [ec] = co_await impl->ws.async_accept(kNoThrow);
  if (ec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(ec)));
  co_return impl;
}

// Reads the upgrade request itself, because the target is wanted as well as the connection, and
// then lets Beast answer that same request.
asio::awaitable<Result<std::pair<std::shared_ptr<WebSocket::Impl>, std::string>, std::string>> accept_reading_target(
    tcp::socket socket, std::size_t max_message) {
  socket.set_option(tcp::no_delay(true));
  auto ex = asio::make_strand(socket.get_executor());
  auto protocol = socket.local_endpoint().protocol();
  beast::tcp_stream stream(tcp::socket(ex, protocol, socket.release()));
  beast::flat_buffer buffer;
  // The upgrade request is expected to have no body; with this body type, body data makes the read
  // fail.
  beast::http::request_parser<beast::http::empty_body> parser;
  // Request headers above 16384 bytes end the read with an error, which bounds the memory a peer
  // can make the parser use.
  parser.header_limit(16 * 1024);
  auto [rec, n] = co_await beast::http::async_read(stream, buffer, parser, kNoThrow);
  (void)n;
  if (rec) co_return Err(fmt::format("reading the request failed: {}", describe(rec)));
  auto request = parser.release();
  std::string target(request.target());
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  impl->configure(max_message);
  // The request has already been taken off the stream, so it is passed in; the overload without it
  // would wait for a second one.
  auto [ec] = co_await impl->ws.async_accept(request, kNoThrow);
  if (ec) co_return Err(fmt::format("WebSocket handshake failed: {}", describe(ec)));
  co_return std::pair(impl, target);
}

}  // namespace

asio::awaitable<Result<WebSocket::Accepted, std::string>> WebSocket::accept_with_target(tcp::socket socket,
                                                                                         WsOptions options) {
  auto op = accept_reading_target(std::move(socket), options.max_message_bytes);
  // The limit covers reading the request as well as answering it.
  auto r = co_await bounded(std::move(op), options.timeout);
  if (!r.ok()) co_return Err(std::move(r).error());
  auto [impl, target] = std::move(r).value();
  co_return Accepted{WebSocket(std::move(impl)), std::move(target)};
}

asio::awaitable<Result<WebSocket, std::string>> WebSocket::accept(tcp::socket socket, WsOptions options) {
  // The socket now belongs to the coroutine, so a failure or a timeout closes the connection when
  // its frame is destroyed.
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
  // The coroutine's own reference keeps the connection state alive across the suspension, even if
  // this WebSocket is destroyed or moved from meanwhile. The other I/O methods do the same.
  auto impl = impl_;
  // An earlier read that failed may have left part of a message behind.
  impl->buffer.clear();
  auto [ec, n] = co_await impl->ws.async_read(impl->buffer, kNoThrow);
  (void)n;
  if (ec) {
    // Closed means the peer went through the closing handshake, Eof that the connection ended
    // without one. The rest is Failed, including an oversized message or a cancelled read.
    if (ec == websocket::error::closed) co_return Err(WsReadError{WsReadError::Kind::Closed, describe(ec)});
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
      co_return Err(WsReadError{WsReadError::Kind::Eof, describe(ec)});
    co_return Err(WsReadError{WsReadError::Kind::Failed, describe(ec)});
  }
  WsMessage m{impl->ws.got_text() ? WsKind::Text : WsKind::Binary, beast::buffers_to_string(impl->buffer.data())};
  // The text was copied into the message above; clearing keeps the buffer's capacity for the next
  // read.
  impl->buffer.clear();
  co_return m;
}

asio::awaitable<Result<void, std::string>> WebSocket::write_text(std::string_view text) {
  auto impl = impl_;
  // The mode stays set on the stream, so both write methods set it anew. Beast allows one message
  // write at a time: wait for one to finish before starting the next.
  impl->ws.text(true);
  // The text is not copied; the caller keeps it alive until this coroutine finishes.
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text.data(), text.size()), kNoThrow);
  (void)n;
  if (ec) co_return Err(describe(ec));
  co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> WebSocket::write_binary(std::span<const std::uint8_t> bytes) {
  auto impl = impl_;
  impl->ws.binary(true);
  // As with text, the span must stay valid until the write completes.
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  (void)n;
  if (ec) co_return Err(describe(ec));
  co_return Result<void, std::string>{};
}

// Success means the ping was sent, not that it was answered. The pong shows up through
// on_control_frame() while a read is running.
asio::awaitable<Result<void, std::string>> WebSocket::ping() {
  auto impl = impl_;
  auto [ec] = co_await impl->ws.async_ping({}, kNoThrow);
  if (ec) co_return Err(describe(ec));
  co_return Result<void, std::string>{};
}

asio::awaitable<void> WebSocket::close() {
  auto impl = impl_;
  if (impl->ws.is_open()) {
    // Sets the timer that configure() turned off, so a peer that never answers the close frame
    // holds this up for about two seconds at most.
    beast::get_lowest_layer(impl->ws).expires_after(std::chrono::seconds(2));
    // The outcome is dropped on purpose, because the socket is closed below either way.
    co_await impl->ws.async_close(websocket::close_code::normal, kNoThrow);
  }
  error_code ignored;
  beast::get_lowest_layer(impl->ws).socket().close(ignored);
}

// Ends the connection at once, without a close frame or any waiting; pending operations then
// complete with an error. It touches the socket directly, so call it on the connection's executor.
// Errors are ignored, as the peer may already be gone.
void WebSocket::abort() {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Replaces the earlier callback; an empty function turns the notice off. Set it where it cannot
// overlap a running read, which may be calling the old one.
void WebSocket::on_control_frame(std::function<void()> callback) { impl_->on_control = std::move(callback); }

WebSocket::executor_type WebSocket::get_executor() const {
  return impl_->ws.get_executor();
}

}  // namespace lumaphore::network
