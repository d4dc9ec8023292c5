/*
 * Exchanges signaling messages as JSON text over a WebSocket, for both the connecting and the
 * accepting side. Each side is a pair of queues joined to the socket by a pump coroutine, which
 * runs a read loop and a write loop side by side. Sending just queues a message, and receiving
 * takes from the incoming queue. When either loop ends, the socket is aborted and the pump
 * finishes, so both directions stop together.
 */
#include "lumaphore/network/signaling.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace lumaphore::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// As there is no catch-all overload, a new kind of error has to be given a text before this
// compiles.
std::string SignalingError::to_string() const {
  struct Visitor {
    std::string operator()(const Connect& e) const { return fmt::format("signaling connect failed: {}", e.text); }
    std::string operator()(const WebSocket& e) const { return fmt::format("signaling websocket: {}", e.text); }
    std::string operator()(const Timeout&) const { return "signaling timed out waiting for peer"; }
    std::string operator()(const Closed&) const { return "signaling channel closed"; }
  };
  return std::visit(Visitor{}, value);
}

std::string ws_url(std::string_view addr) {
  if (addr.starts_with("ws://") || addr.starts_with("wss://")) return std::string(addr);
  return fmt::format("ws://{}", addr);
}

namespace {

// Keeps two cases apart that both lack a message: an empty optional means nothing has arrived yet,
// and an error means nothing more will come.
SignalingTryRecv to_try_recv(async::TryRecv<SignalingMessage> r) {
  switch (r.status) {
    case async::RecvStatus::Value: return std::optional<SignalingMessage>(std::move(*r.value));
    case async::RecvStatus::Empty: return std::optional<SignalingMessage>();
    case async::RecvStatus::Closed: break;
  }
  return Err(SignalingError(SignalingError::Closed{}));
}

// Frames that aren't text or can't be parsed are skipped, so one bad message doesn't end the
// session.
asio::awaitable<void> read_loop(std::shared_ptr<WebSocket> ws, async::Sender<SignalingMessage>& incoming) {
  for (;;) {
    auto frame = co_await ws->read();
    if (!frame.ok()) break;
    if (frame->kind != WsKind::Text) continue;
    auto message = parse_signaling_message(frame->data);
    if (!message.ok()) continue;  // unreadable frames are dropped
    // A full queue ends the connection. Waiting for room would stall the loop, and dropping one
    // message would leave a gap the reader couldn't notice.
    if (incoming.try_send(std::move(message).value()) == async::SendStatus::Full) break;
  }
  ws->abort();
}

// Writes one message at a time. The text is a local that outlives the awaited write, as the socket
// may refer to it until then.
asio::awaitable<void> write_loop(std::shared_ptr<WebSocket> ws, async::Receiver<SignalingMessage>& outgoing) {
  for (;;) {
    auto message = co_await outgoing.recv();
    if (!message) break;  // every sender is gone
    const std::string text = to_json(*message);
    auto written = co_await ws->write_text(text);
    if (!written.ok()) break;
  }
  ws->abort();
}

}  // namespace

// Owns the socket and both queue ends. The loops borrow the queues by reference, which works
// because this coroutine stays suspended until they are done.
asio::awaitable<void> run_signaling_pump(WebSocket socket, async::Receiver<SignalingMessage> outgoing,
                                         async::Sender<SignalingMessage> incoming) {
  auto ws = std::make_shared<WebSocket>(std::move(socket));
  try {
    // The first loop to return cancels the other.
    co_await (read_loop(ws, incoming) || write_loop(ws, outgoing));
  } catch (const std::exception&) {
    ws->abort();
  }
  outgoing.close();
}

// For callers that hold the shared receiver without the client. Results mean the same as for the
// client's own try_recv.
SignalingTryRecv try_recv_shared(const SharedSignalingReceiver& incoming) {
  return to_try_recv(incoming->try_recv());
}

// Resolves once the socket is connected, and the pump then runs detached. The incoming queue has a
// capacity, which bounds what a peer can make this side store.
asio::awaitable<Result<SignalingClient, SignalingError>> SignalingClient::connect(std::string url,
                                                                                  SignalingConnectOptions options) {
  WsOptions ws_options;
  ws_options.max_message_bytes = kMaxSignalingMessageBytes;
  ws_options.timeout = options.timeout;
  ws_options.extra_ca_pem = std::move(options.extra_ca_pem);
  auto socket = co_await WebSocket::connect(url, std::move(ws_options));
  if (!socket.ok())
    co_return Err(SignalingError(SignalingError::Connect{fmt::format("{}: {}", url_without_query(url), socket.error())}));

  auto [out_tx, out_rx] = async::channel<SignalingMessage>();
  auto [in_tx, in_rx] = async::channel<SignalingMessage>(kMaxIncomingSignalingMessages);
  // The executor is fetched first because the socket is moved away in the next statement.
  auto ex = socket->get_executor();
  asio::co_spawn(ex, run_signaling_pump(std::move(socket).value(), std::move(out_rx), std::move(in_tx)),
                 asio::detached);
  co_return SignalingClient(std::make_shared<async::Receiver<SignalingMessage>>(std::move(in_rx)), std::move(out_tx));
}

void SignalingClient::send(SignalingMessage message) const { outgoing_.send(std::move(message)); }

asio::awaitable<std::optional<SignalingMessage>> SignalingClient::recv() const {
  // The copy keeps the receiver alive during the wait, even if the client is destroyed.
  auto incoming = incoming_;
  co_return co_await incoming->recv();
}

SignalingTryRecv SignalingClient::try_recv() const { return try_recv_shared(incoming_); }

// Takes over a socket that is already connected. The flag turns true after the pump has returned,
// so whoever sees it set knows that the socket is no longer being served.
SignalingHost SignalingHost::start(WebSocket socket) {
  auto [out_tx, out_rx] = async::channel<SignalingMessage>();
  auto [in_tx, in_rx] = async::channel<SignalingMessage>(kMaxIncomingSignalingMessages);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ex = socket.get_executor();
  asio::co_spawn(
      ex,
      [](WebSocket s, async::Receiver<SignalingMessage> out, async::Sender<SignalingMessage> in,
         std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
        co_await run_signaling_pump(std::move(s), std::move(out), std::move(in));
        done->store(true);
      }(std::move(socket), std::move(out_rx), std::move(in_tx), finished),
      asio::detached);
  return SignalingHost(std::move(in_rx), std::move(out_tx), std::move(finished));
}

void SignalingHost::send(SignalingMessage message) const { outgoing_.send(std::move(message)); }

asio::awaitable<std::optional<SignalingMessage>> SignalingHost::recv() { return incoming_.recv(); }

SignalingTryRecv SignalingHost::try_recv() { return to_try_recv(incoming_.try_recv()); }

}  // namespace lumaphore::network
