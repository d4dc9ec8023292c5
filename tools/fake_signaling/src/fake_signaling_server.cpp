/*
 * Accepts WebSocket clients and runs one read loop per connection, all on the event loop's thread.
 * start_accept() performs the handshake, records the token and hands a shared Connection to
 * serve(), which handles registrations and relays. Whatever goes out, replies and relayed
 * envelopes alike, passes through send_in_order(). Coroutines can outlive the server, so they hold
 * a copy of `alive_` and test it after waiting, before they touch the server again.
 */
#include "lumaphore/fake_signaling/fake_signaling_server.hpp"
#include "lumaphore/base/hex.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumaphore/network/cloud_messages.hpp"

namespace lumaphore::fake_signaling {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using network::CloudClientMessage;
using network::CloudServerMessage;
using network::SignalEnvelope;
using network::Uuid;
using network::WebSocket;

// Owned jointly by the server's list and the coroutines using it, so removal from the list does
// not cut off a running write. Once `open` is false, find() skips it and the next accepted client
// causes its removal.
struct FakeSignalingServer::Connection {
  // A timer set to the maximum time does not expire in practice; its wait ends only through
  // cancel().
  explicit Connection(const asio::any_io_executor& ex) : freeze(ex, asio::steady_timer::time_point::max()) {}
  std::shared_ptr<WebSocket> ws;
  asio::steady_timer freeze;  // cancelled to stop reading
  std::optional<Uuid> device;
  std::uint64_t registration = 0;  // the server's count when `device` registered
  bool frozen = false;
  bool open = true;
  // A WebSocket takes one write at a time: every message to this client goes
  // through the outbox, drained in order by a single writer.
  std::deque<std::string> outbox;
  bool writing = false;
};

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 1 && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 << 4 | 15 = 47, which is '/'. A '+' is not turned into a space.
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) << 4 | hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

FakeSignalingServer::FakeSignalingServer(asio::io_context& io, std::uint16_t port)
    : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
      alive_(std::make_shared<bool>(true)) {
  start_accept();
}

// The flag is cleared first, so that handlers woken by closing the acceptor and the sockets find
// the server gone.
FakeSignalingServer::~FakeSignalingServer() {
  *alive_ = false;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  drop_connections();
}

std::string FakeSignalingServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }
std::uint16_t FakeSignalingServer::port() const { return acceptor_.local_endpoint().port(); }

std::size_t FakeSignalingServer::open_connections() const {
  // Counted one by one because ended connections stay in the list until the next client is
  // accepted. Frozen ones still count as open.
  std::size_t n = 0;
  for (const auto& c : connections_) n += c->open ? 1 : 0;
  return n;
}

bool FakeSignalingServer::is_registered(const Uuid& device) const { return find(device) != nullptr; }

// A device may be registered on several connections at once (a host that
// serves the next viewer while its earlier connection is still open, or a
// reconnect before the server noticed the loss): the latest registration is
// where the device is now.
std::shared_ptr<FakeSignalingServer::Connection> FakeSignalingServer::find(const Uuid& device) const {
  std::shared_ptr<Connection> latest;
  for (const auto& c : connections_) {
    // An empty `device` equals no Uuid, so unregistered connections drop out. Of registrations 3
    // and 7 the 7 wins; once that connection closes, 3 is found again.
    if (c->open && c->device == device && (!latest || c->registration > latest->registration)) latest = c;
  }
  return latest;
}

void FakeSignalingServer::drop_connections() {
  for (auto& c : connections_) {
    if (c->open) c->ws->abort();
    c->open = false;
  }
}

void FakeSignalingServer::freeze_connections() {
  for (auto& c : connections_) {
    // Set before the cancel, which wakes only a wait already pending; a loop busy elsewhere sees
    // the flag at its next check. The connection stays open and registered, so relays to it are
    // still written and confirmed.
    c->frozen = true;
    c->freeze.cancel();
  }
}

void FakeSignalingServer::send_in_order(std::shared_ptr<Connection> c, std::string text) {
  c->outbox.push_back(std::move(text));
  if (c->writing) return;
  // Set before the coroutine starts, or a second call in between would spawn a second writer.
  c->writing = true;
  // Fetched beforehand because `c` is moved away in the call below. The lambda takes `c` as a
  // parameter, not a capture, since a coroutine keeps its parameters but not the temporary lambda.
  auto ex = c->ws->get_executor();
  asio::co_spawn(ex, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    while (!c->outbox.empty()) {
      std::string next = std::move(c->outbox.front());
      c->outbox.pop_front();
      (void)co_await c->ws->write_text(next);
    }
    // Nothing suspends between the last empty check and this line, so no text is left behind
    // without a writer.
    c->writing = false;
  }(std::move(c)), asio::detached);
}

void FakeSignalingServer::send_raw(const Uuid& device, std::string text) {
  // Text for a device that is not registered is dropped silently.
  if (auto c = find(device)) send_in_order(std::move(c), std::move(text));
}

void FakeSignalingServer::start_accept() {
  acceptor_.async_accept([this, alive = alive_](boost::system::error_code ec, tcp::socket socket) {
    // `alive` is tested before any use of `this`, which may be gone. An accept error ends the
    // accepting for good.
    if (!*alive || ec) return;
    // The handshake has its own coroutine, so a slow client does not hold up the next accept.
    asio::co_spawn(io_, [](FakeSignalingServer* self, std::shared_ptr<bool> alive, tcp::socket socket) -> asio::awaitable<void> {
      network::WsOptions options;
      options.timeout = std::chrono::seconds(5);
      auto accepted = co_await WebSocket::accept_with_target(std::move(socket), options);
      if (!*alive || !accepted.ok()) co_return;
      auto target = accepted->target;
      auto ws = std::make_shared<WebSocket>(std::move(accepted->socket));
      auto c = std::make_shared<Connection>(ws->get_executor());
      c->ws = std::move(ws);
      const std::string prefix = "/signal?token=";
      // The path is checked after the handshake, so a wrong one sees a normal open and then a
      // close, and is not counted in `tokens_`.
      if (!target.starts_with(prefix)) {
        co_await c->ws->close();
        co_return;
      }
      self->tokens_.push_back(percent_decode(target.substr(prefix.size())));
      // A long-running server forgets the connections that ended.
      self->connections_.remove_if([](const auto& old) { return !old->open; });
      self->connections_.push_back(c);
      self->serve(c);
    }(this, alive, std::move(socket)), asio::detached);
    start_accept();
  });
}

void FakeSignalingServer::serve(std::shared_ptr<Connection> c) {
  auto ex = c->ws->get_executor();
  asio::co_spawn(ex, [](FakeSignalingServer* self, std::shared_ptr<bool> alive,
                                           std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    auto reply = [&](const CloudServerMessage& m) -> asio::awaitable<void> {
      // Only queues the message; the reply may not be written yet when this returns.
      send_in_order(c, network::to_json(m));
      co_return;
    };
    while (*alive && c->open && !c->frozen) {
      using namespace asio::experimental::awaitable_operators;
      // Index 0 is a frame, 1 a freeze. as_tuple matters: a cancelled wait would otherwise throw,
      // and `||` takes that as a failure and goes on waiting for the read.
      auto raced = co_await (c->ws->read() || c->freeze.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (!*alive || c->frozen || raced.index() != 0) break;
      auto frame = std::move(std::get<0>(raced));
      if (!frame.ok()) break;
      auto message = network::parse_cloud_client_message(frame->data);
      // Unreadable messages are skipped without a reply, and the connection stays up.
      if (!message.ok()) continue;
      if (const auto* reg = std::get_if<CloudClientMessage::Register>(&message->value)) {
        if (self->close_instead_of_registered) {
          co_await c->ws->close();
          break;
        }
        // Stays in force until the test clears it, unlike `relay_errors`, where each text is used
        // once.
        if (self->registration_error) {
          {
          const CloudServerMessage m = CloudServerMessage{CloudServerMessage::Error{*self->registration_error}};
          co_await reply(m);
        }
          continue;
        }
        if (self->relayed_before_registered) {
          const CloudServerMessage m = CloudServerMessage{CloudServerMessage::Relayed{}};
          co_await reply(m);
        }
        c->device = reg->device_id;
        // Counts from 1 across all connections. Registering again takes a new number, which makes
        // this connection the latest. Both fields are set before the confirmation is queued.
        c->registration = ++self->registrations_;
        {
          const CloudServerMessage m = CloudServerMessage{CloudServerMessage::Registered{}};
          co_await reply(m);
        }
        continue;
      }
      const auto& relay = std::get<CloudClientMessage::Relay>(message->value);
      // Recorded before any check, so relays that are refused appear too.
      self->relays_.push_back(frame->data);
      if (!self->relay_errors.empty()) {
        auto text = std::move(self->relay_errors.front());
        self->relay_errors.pop_front();
        {
          const CloudServerMessage m = CloudServerMessage{CloudServerMessage::Error{std::move(text)}};
          co_await reply(m);
        }
        continue;
      }
      auto target = self->find(relay.to_device_id);
      // A sender that has not registered gets the same error as one whose target is offline.
      if (!c->device || !target) {
        {
          const CloudServerMessage m = CloudServerMessage{CloudServerMessage::Error{std::string(network::kTargetDeviceOffline)}};
          co_await reply(m);
        }
        continue;
      }
      // The sender's id comes from its registration, not from its message. "Relayed" then confirms
      // that the envelope was queued, not that it arrived.
      self->send_raw(relay.to_device_id, network::to_json(SignalEnvelope{*c->device, relay.payload}));
      {
          const CloudServerMessage m = CloudServerMessage{CloudServerMessage::Relayed{}};
          co_await reply(m);
        }
    }
    // A frozen connection must stay open so that its client sees silence instead of a disconnect.
    if (*alive && !c->frozen) {
      c->open = false;
      c->ws->abort();
    }
  }(this, alive_, std::move(c)), asio::detached);
}

}  // namespace lumaphore::fake_signaling
