/*
 * Keeps a signaling connection to a coordinator alive and moves messages between it and two
 * channels held by the adapter. connect opens and registers the first socket, then starts
 * adapter_task, which owns the shared state for the rest of the session. For each socket the task
 * runs a pump, whose reader and writer race until one ends. A lost connection leads to a back-off,
 * a token refresh and a new open_signal; a dropped adapter ends the task. The relay queue lives
 * outside the pump, so it carries over from one socket to the next.
 */
#include "lumaphore/network/cloud_signaling.hpp"

#include "lumaphore/base/clear_text_url.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/network/log.hpp"
#include "lumaphore/network/relay_queue.hpp"
#include "no_throw.hpp"

namespace lumaphore::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Outgoing messages taken per pass before the timers are looked at again.
constexpr int kOutgoingBatch = 32;

const std::shared_ptr<spdlog::logger>& signaling_log() {
  static auto logger = module_logger("lumaphore_network::cloud_signaling");
  return logger;
}

// Continues after the inserted text, so a replacement is not searched again. An empty from would
// match forever and must not be passed.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

CloudSignalingConfig CloudSignalingConfig::with_token_provider(TokenProvider provider) && {
  token_provider = std::move(provider);
  return std::move(*this);
}

// Leaves the access token out and shows just whether a provider is set, so the text can be logged
// without exposing the credential. Keep it that way when adding fields.
std::string CloudSignalingConfig::debug_string() const {
  return fmt::format(
      "CloudSignalingConfig {{ coordinator_base_url: \"{}\", local_device_id: {}, peer_device_id: {}, "
      "has_token_provider: {}, .. }}",
      coordinator_base_url, local_device_id.to_string(), peer_device_id.to_string(), token_provider.has_value());
}

std::string ws_signal_url(std::string_view base_url, std::string_view token) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  replace_all(base, "https://", "wss://");
  replace_all(base, "http://", "ws://");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : token) {
    // char may be signed: without the cast, a byte such as 0xE9 could turn negative and index
    // outside kHex. As unsigned it gives E and 9.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[u >> 4]);
      encoded.push_back(kHex[u & 0xF]);
    }
  }
  return fmt::format("{}/signal?token={}", base, encoded);
}

// The parameters are taken by value because a coroutine outlives the call expression that made it,
// and references could dangle across a suspension. The socket is handed out only after the
// coordinator has confirmed the registration. There is no time limit in here; adapter_task adds
// one by racing it against a timer.
asio::awaitable<Result<WebSocket, SignalingError>> open_signal(std::string url, Uuid local_device_id,
                                                               std::string extra_ca_pem) {
  WsOptions options;
  options.max_message_bytes = kMaxSignalingMessageBytes;
  options.extra_ca_pem = std::move(extra_ca_pem);
  auto opened = co_await WebSocket::connect(url, std::move(options));
  // The query holds the token, so it is cut from the URL before the URL enters the error text.
  if (!opened.ok())
    co_return Err(SignalingError(SignalingError::Connect{fmt::format("{}: {}", url_without_query(url), opened.error())}));
  auto ws = std::move(opened).value();

  const std::string registration = to_json(CloudClientMessage{CloudClientMessage::Register{local_device_id}});
  auto sent = co_await ws.write_text(registration);
  if (!sent.ok()) co_return Err(SignalingError(SignalingError::WebSocket{sent.error()}));

  // Waits for the answer to the registration. Frames that are not text, do not parse or report a
  // relayed message are passed over; an error reply or a failed read ends the attempt.
  for (;;) {
    auto frame = co_await ws.read();
    if (!frame.ok()) {
      if (frame.error().kind == WsReadError::Kind::Failed)
        co_return Err(SignalingError(SignalingError::WebSocket{frame.error().text}));
      co_return Err(SignalingError(SignalingError::Closed{}));
    }
    if (frame->kind != WsKind::Text) continue;
    auto reply = parse_cloud_server_message(frame->data);
    if (!reply.ok()) continue;
    if (std::holds_alternative<CloudServerMessage::Registered>(reply->value)) co_return std::move(ws);
    if (const auto* e = std::get_if<CloudServerMessage::Error>(&reply->value))
      co_return Err(SignalingError(SignalingError::Connect{e->message}));
  }
}

namespace {

// Owned by adapter_task through a shared_ptr; the pump and its halves borrow it by reference,
// which holds because the task awaits the pump before going on. url is what the next attempt uses,
// and base_url is kept so that a fresh token can be built into a new one.
struct AdapterState {
  std::string url;
  std::string base_url;
  std::optional<TokenProvider> provider;
  Uuid local_device_id;
  Uuid peer_device_id;
  CloudSignalingTimings timings;
  std::string extra_ca_pem;
  async::Receiver<SignalingMessage> outgoing;
  async::Sender<SignalingMessage> incoming;
  RelayQueue queue;
};

// AdapterGone ends adapter_task for good, while ConnectionLost makes it reconnect.
enum class PumpEnd { AdapterGone, ConnectionLost };

// State the two halves of one pump share; both run on the socket's strand.
struct PumpShared {
  explicit PumpShared(const asio::any_io_executor& ex) : wake(ex) {}
  Clock::time_point last_received = Clock::now();
  asio::steady_timer wake;
};

asio::awaitable<PumpEnd> pump_reader(AdapterState& st, std::shared_ptr<WebSocket> ws,
                                     std::shared_ptr<PumpShared> shared) {
  for (;;) {
    auto frame = co_await ws->read();
    if (!frame.ok()) break;
    // Counted before the frame is examined, so that even a frame ignored below proves the
    // connection alive to the writer's silence check.
    shared->last_received = Clock::now();
    if (frame->kind != WsKind::Text) continue;
    // The envelope is tried first. The coordinator's own replies carry no from_device_id, so they
    // fail this parse and fall through to the reply parser below.
    if (auto envelope = parse_signal_envelope(frame->data); envelope.ok()) {
      if (envelope->from_device_id != st.peer_device_id) continue;
      auto message = from_relay(envelope->message);
      if (!message) continue;
      // A full channel ends the connection instead of dropping one message or waiting for room.
      if (st.incoming.try_send(std::move(*message)) == async::SendStatus::Full) break;  // flooded
      continue;
    }
    auto reply = parse_cloud_server_message(frame->data);
    if (!reply.ok()) continue;
    if (std::holds_alternative<CloudServerMessage::Relayed>(reply->value)) {
      st.queue.on_relayed();
    } else if (const auto* e = std::get_if<CloudServerMessage::Error>(&reply->value)) {
      auto dropped = st.queue.on_error(e->message, Clock::now());
      if (dropped) {
        // The queue's text holds the relay request (an SDP or a candidate):
        // only the coordinator's reason goes to the log.
        signaling_log()->warn("cloud signaling relay dropped: {}",
                    e->message == kTargetDeviceOffline ? *dropped : e->message);
      } else if (e->message == kTargetDeviceOffline) {
        signaling_log()->info("peer not on signaling yet \u2014 retrying");
      }
      shared->wake.cancel();  // the retry deadline may have moved
    }
  }
  ws->abort();
  co_return PumpEnd::ConnectionLost;
}

asio::awaitable<PumpEnd> pump_writer(AdapterState& st, std::shared_ptr<WebSocket> ws,
                                     std::shared_ptr<PumpShared> shared) {
  auto end = PumpEnd::ConnectionLost;
  auto next_tick = Clock::now();  // the first tick fires at once
  // The lambda is itself a coroutine that reaches ws through a reference capture. That works
  // because it lives in this frame and is awaited right where it is called.
  auto send = [&](const std::string& text) -> asio::awaitable<bool> {
    auto written = co_await ws->write_text(text);
    co_return written.ok();
  };
  for (;;) {
    auto now = Clock::now();
    // Silence is checked only on a tick, so a dead link is noticed at the first tick at or after
    // the limit. With a tick of 10 s, a limit of 25 s and nothing received since the start, the
    // checks at 10 and 20 s pass and the one at 30 s ends the pump.
    if (now >= next_tick) {
      if (now - shared->last_received >= st.timings.silence_limit) break;
      auto pinged = co_await ws->ping();
      if (!pinged.ok()) break;
      next_tick = Clock::now() + st.timings.keepalive_tick;
    }
    if (auto at = st.queue.retry_at(); at && Clock::now() >= *at) {
      bool ok = true;
      for (auto& text : st.queue.due(Clock::now())) {
        ok = co_await send(text);
        if (!ok) break;
      }
      if (!ok) break;
    }
    bool lost = false;
    bool gone = false;
    for (int i = 0; i < kOutgoingBatch && !lost && !gone; ++i) {
      auto r = st.outgoing.try_recv();
      if (r.status == async::RecvStatus::Empty) break;
      if (r.status == async::RecvStatus::Closed) {
        gone = true;
        break;
      }
      auto payload = to_relay(*r.value);
      if (!payload) continue;
      auto text = to_json(CloudClientMessage{CloudClientMessage::Relay{st.peer_device_id, std::move(*payload)}});
      // Only a text that submit hands back is written now; later sends come from due() once
      // retry_at() is reached.
      if (auto now_send = st.queue.submit(std::move(text), Clock::now())) {
        bool ok = co_await send(*now_send);
        lost = !ok;
      }
    }
    if (gone) {
      end = PumpEnd::AdapterGone;
      break;
    }
    if (lost) break;
    // Sleeps until the nearest deadline. With the next tick in 10 s, no retry pending and an idle
    // wake-up of 5 s, it wakes after 5 s; a new outgoing message or the reader's cancel ends the
    // wait sooner.
    auto wake_at = std::min(next_tick, st.queue.retry_at().value_or(Clock::now() + st.timings.idle_wakeup));
    shared->wake.expires_at(wake_at);
    co_await (st.outgoing.wait_ready() || shared->wake.async_wait(kNoThrow));
  }
  ws->abort();
  co_return end;
}

// Runs on the socket's strand, like every operation on the socket.
asio::awaitable<PumpEnd> pump_on_strand(AdapterState& st, std::shared_ptr<WebSocket> ws) {
  auto shared = std::make_shared<PumpShared>(co_await asio::this_coro::executor);
  // Control frames don't come out of read() as text, so this handler lets them count as signs of
  // life too. It holds its own reference to shared and is removed after the race.
  ws->on_control_frame([shared] { shared->last_received = Clock::now(); });
  PumpEnd end = PumpEnd::ConnectionLost;
  try {
    auto r = co_await (pump_reader(st, ws, shared) || pump_writer(st, ws, shared));
    end = std::visit([](PumpEnd e) { return e; }, r);
  } catch (const std::exception&) {
    // An exception that gets this far counts as a lost connection, so adapter_task reconnects
    // instead of ending with it.
    ws->abort();
  }
  ws->on_control_frame({});
  co_return end;
}

// A reconnected socket may have another executor than the one adapter_task runs on, so the pump is
// spawned on the socket's own and awaited from here.
asio::awaitable<PumpEnd> pump(AdapterState& st, WebSocket socket) {
  auto ws = std::make_shared<WebSocket>(std::move(socket));
  co_return co_await asio::co_spawn(ws->get_executor(), pump_on_strand(st, ws), asio::use_awaitable);
}

// Without a provider, or when it fails or returns an empty token, st.url stays as it was and the
// next attempt reuses the last token.
asio::awaitable<void> resolve_signal_url(AdapterState& st) {
  if (!st.provider) co_return;
  auto token = co_await (*st.provider)();
  if (!token.ok()) {
    signaling_log()->warn("cloud signaling token refresh failed: {} \u2014 reusing existing", token.error());
  } else if (token->empty()) {
    signaling_log()->warn("cloud signaling token refresh returned empty token \u2014 reusing existing");
  } else {
    st.url = ws_signal_url(st.base_url, *token);
  }
}

asio::awaitable<void> adapter_task(std::shared_ptr<AdapterState> st, WebSocket first) {
  std::optional<WebSocket> socket(std::move(first));
  for (;;) {
    const PumpEnd end = co_await pump(*st, std::move(*socket));
    if (end == PumpEnd::AdapterGone) co_return;
    socket.reset();
    signaling_log()->info("cloud signaling connection lost \u2014 reconnecting");
    st->queue.on_reconnect(Clock::now());
    std::uint64_t attempt = 0;
    for (;;) {
      // The delay comes before the first attempt too. Attempts 0 to 3 use the four steps in turn,
      // and later ones stay on the step at index 3.
      asio::steady_timer sleep(co_await asio::this_coro::executor,
                               st->timings.reconnect_backoff[std::min<std::uint64_t>(attempt, 3)]);
      co_await sleep.async_wait(kNoThrow);
      // No pump is running at this point to notice a closed outgoing channel, so the closed
      // incoming side tells that the adapter is gone.
      if (st->incoming.is_closed()) co_return;
      co_await resolve_signal_url(*st);
      asio::steady_timer limit(co_await asio::this_coro::executor, st->timings.attempt_limit);
      auto r = co_await (open_signal(st->url, st->local_device_id, st->extra_ca_pem) || limit.async_wait(kNoThrow));
      // A period of 0 logs each failure. A period of 10 logs attempts 1, 11 and 21, as attempt
      // counts from 0 and the text adds 1.
      const bool logged = st->timings.failure_log_period == 0 || attempt % st->timings.failure_log_period == 0;
      if (r.index() == 0) {
        auto opened = std::move(std::get<0>(r));
        if (opened.ok()) {
          socket.emplace(std::move(opened).value());
          signaling_log()->info("cloud signaling reconnected");
          break;
        }
        if (logged) signaling_log()->warn("cloud signaling reconnect (attempt {}): {}", attempt + 1, opened.error().to_string());
      } else if (logged) {
        signaling_log()->warn("cloud signaling reconnect timed out (attempt {})", attempt + 1);
      }
      ++attempt;
    }
  }
}

}  // namespace

asio::awaitable<Result<CloudSignalingAdapter, SignalingError>> CloudSignalingAdapter::connect(
    CloudSignalingConfig config) {
  // The token goes into the URL: never over plain ws:// off loopback.
  if (auto allowed = check_coordinator_url(config.coordinator_base_url); !allowed.ok()) {
    co_return Err(SignalingError(SignalingError::Connect{std::move(allowed).error()}));
  }
  // The first connection uses the configured access token; the provider is not asked until a
  // reconnect. A failure here goes back to the caller and is not retried.
  auto url = ws_signal_url(config.coordinator_base_url, config.access_token);
  auto opened = co_await open_signal(url, config.local_device_id, config.extra_ca_pem);
  if (!opened.ok()) co_return Err(std::move(opened).error());

  auto [out_tx, out_rx] = async::channel<SignalingMessage>();
  auto [in_tx, in_rx] = async::channel<SignalingMessage>(kMaxIncomingSignalingMessages);
  auto st = std::make_shared<AdapterState>(AdapterState{
      std::move(url), config.coordinator_base_url, std::move(config.token_provider), config.local_device_id,
      config.peer_device_id, config.timings, config.extra_ca_pem, std::move(out_rx), std::move(in_tx), RelayQueue{}});
  // Fetched before the next statement moves the socket out of opened.
  auto ex = opened->get_executor();
  asio::co_spawn(ex, adapter_task(std::move(st), std::move(opened).value()), asio::detached);
  co_return CloudSignalingAdapter(std::make_shared<async::Receiver<SignalingMessage>>(std::move(in_rx)),
                                  std::move(out_tx));
}

void CloudSignalingAdapter::send(SignalingMessage message) const { outgoing_.send(std::move(message)); }

asio::awaitable<std::optional<SignalingMessage>> CloudSignalingAdapter::recv() const {
  // The local copy keeps the receiver alive while the coroutine waits, even if the adapter is
  // destroyed meanwhile.
  auto incoming = incoming_;
  co_return co_await incoming->recv();
}

SignalingTryRecv CloudSignalingAdapter::try_recv() const { return try_recv_shared(incoming_); }

}  // namespace lumaphore::network
