/*
 * Runs a control session that carries input events to a host and brings host events back, over
 * either a WebSocket or a data channel. A ControlSession handle queues commands, and one worker
 * coroutine per session carries them out in order and answers through one-shot replies. Pointer
 * moves made with no button held can skip the queue and go out on a separate pointer channel. The
 * data-channel worker later repeats the last such move on the control channel. Handles, workers
 * and callbacks share one SessionInner. A disconnect command ends the worker, so it must be the
 * last one.
 */
#include "lumaphore/network/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/network/client.hpp"
#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/network/log.hpp"
#include "lumaphore/network/websocket.hpp"
#include "lumaphore/protocol/latency.hpp"
#include "no_throw.hpp"

namespace lumaphore::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using protocol::HostEvent;
using protocol::ImeStateEvent;
using protocol::InputEvent;

namespace {


// The logger is built on the first call and reused afterwards. A function-local static is
// initialised once even when several threads arrive together.
const std::shared_ptr<spdlog::logger>& session_log() {
  static auto logger = module_logger("lumaphore_network::session");
  return logger;
}

}  // namespace

// The visitor has one overload for each kind of error and no catch-all, so a new alternative
// without its own text fails to compile.
std::string ClientError::to_string() const {
  struct Visitor {
    std::string operator()(const Connect& e) const { return fmt::format("connect failed: {}", e.text); }
    std::string operator()(const ConnectTimeout&) const { return "connect timed out"; }
    std::string operator()(const ImeStateTimeout&) const { return "timed out waiting for ImeStateEvent"; }
    std::string operator()(const Recv& e) const { return fmt::format("recv failed: {}", e.text); }
    std::string operator()(const Send& e) const { return fmt::format("send failed: {}", e.text); }
    std::string operator()(const Wire& e) const { return fmt::format("wire error: {}", e.error.to_string()); }
    std::string operator()(const Closed&) const { return "connection closed before response"; }
    std::string operator()(const UnexpectedMessage&) const { return "unexpected websocket message type"; }
    std::string operator()(const Channel& e) const { return fmt::format("control channel: {}", e.text); }
  };
  return std::visit(Visitor{}, value);
}

// ---- PointerPath ----------------------------------------------------------

bool PointerPath::note(const InputEvent& event) {
  const auto* mouse = event.get_if<protocol::MouseEvent>();
  if (mouse == nullptr) return false;
  switch (mouse->kind) {
    case protocol::MouseKind::Move:
      return held_.load() == 0;
    case protocol::MouseKind::Down:
      held_.fetch_add(1);  // wraps at 256
      break;
    case protocol::MouseKind::Up: {
      // An Up without a matching Down leaves the count at 0 instead of wrapping to 255. A failed
      // exchange reloads h, so the zero test is repeated against the current count.
      auto h = held_.load();
      while (h > 0 && !held_.compare_exchange_weak(h, static_cast<std::uint8_t>(h - 1))) {
      }
      break;
    }
    case protocol::MouseKind::Scroll:
      break;
  }
  // A click or scroll makes the remembered move obsolete. Repeating it afterwards could put the
  // pointer back where it was before the click.
  std::lock_guard g(mutex_);
  unsettled_.reset();
  return false;
}

// Returns a shared pointer, so the caller's channel stays alive even if set_channel replaces it
// meanwhile. Null means that there is no channel or that it isn't open, and send then falls back
// to the queue.
std::shared_ptr<webrtc::DataChannel> PointerPath::open_channel() const {
  std::lock_guard g(mutex_);
  if (channel_ && channel_->state() == webrtc::DataChannelState::Open) return channel_;
  return nullptr;
}

void PointerPath::set_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  std::lock_guard g(mutex_);
  channel_ = std::move(channel);
}

// Each move replaces the one before it and restarts its age, so at most one move waits to be
// repeated.
void PointerPath::set_unsettled(InputEvent event, Clock::time_point now) {
  std::lock_guard g(mutex_);
  unsettled_.emplace(std::move(event), now);
}

// Hands out the last move once no newer one has come for settle_age, and clears it so that it is
// repeated once. With a settle_age of 50 ms and moves at 0 and 30 ms, a call at 60 ms sees an age
// of 30 and returns nothing, while a call at 80 ms returns the second move.
std::optional<InputEvent> PointerPath::take_settled(Clock::time_point now) {
  std::lock_guard g(mutex_);
  if (!unsettled_ || now - unsettled_->second < settle_age) return std::nullopt;
  auto event = std::move(unsettled_->first);
  unsettled_.reset();
  return event;
}

// ---- CursorImages ---------------------------------------------------------

protocol::CursorShape CursorImages::fill(protocol::CursorShape shape) {
  if (!shape.image) {
    if (auto it = images_.find(shape.id); it != images_.end()) shape.image = it->second;
    return shape;
  }
  // Room is made just for a new id. Replacing the image of a known id doesn't grow the map, so
  // nothing is evicted then. The entry removed is the first in the container's order, not the
  // least recently used.
  if (images_.size() >= kMaxCursorImages && !images_.contains(shape.id)) images_.erase(images_.begin());
  images_[shape.id] = *shape.image;
  return shape;
}

// ---- handle ---------------------------------------------------------------

SendResult ControlSession::send_pointer(const InputEvent& event, webrtc::DataChannel& channel) const {
  // The move is remembered before anything can fail or be skipped, so a move that is held back or
  // lost here can still be repeated by the channel worker.
  inner_->pointer.set_unsettled(event, inner_->clock->now());
  // A backlog means newer positions would queue behind stale ones. The move is skipped and
  // reported as success with no state, since the remembered copy stands in for it.
  if (channel.buffered_amount() > kPointerBufferLimit) return std::optional<ImeStateEvent>();
  auto frame = wire::encode_input_event_frame(event);
  if (!frame.ok()) return Err{ClientError(ClientError::Wire{frame.error()})};
  auto sent = channel.send(*frame);
  if (!sent.ok()) return Err{ClientError(ClientError::Channel{sent.error()})};
  return std::optional<ImeStateEvent>();
}

// For anything but an ImeCommand, success means the event was queued or handed to the pointer
// channel, not that the host received it. An ImeCommand waits for the worker's answer, which holds
// the host's state or an error.
asio::awaitable<SendResult> ControlSession::send(InputEvent event) const {
  // The local copy keeps the shared state alive while the coroutine is suspended, even if this
  // handle is destroyed in the meantime.
  auto inner = inner_;
  if (inner->pointer.note(event)) {
    if (auto ptr = inner->pointer.open_channel()) co_return send_pointer(event, *ptr);
  }
  const bool wants_state = event.is<protocol::ImeCommand>();
  // The command carries no reply, so the worker logs a failure instead of returning it here.
  if (!wants_state) {
    SessionCommand command{SessionCommand::Send{std::move(event), std::nullopt}};
    if (!inner->commands.send(std::move(command))) co_return Err{ClientError(ClientError::Closed{})};
    co_return std::optional<ImeStateEvent>();
  }
  auto [reply, answer] = async::oneshot<SendResult>();
  SessionCommand command{SessionCommand::Send{std::move(event), std::move(reply)}};
  if (!inner->commands.send(std::move(command))) co_return Err{ClientError(ClientError::Closed{})};
  auto result = co_await answer.recv();
  // An empty result means that no answer came from the worker, which the caller sees as a closed
  // connection.
  if (!result) co_return Err{ClientError(ClientError::Closed{})};
  co_return std::move(*result);
}

// Asks the worker to connect and waits for its verdict. The WebSocket worker opens the socket if
// there is none, while the channel worker just reports whether its channel is open.
asio::awaitable<ConnectResult> ControlSession::connect() const {
  auto inner = inner_;
  auto [reply, answer] = async::oneshot<ConnectResult>();
  SessionCommand command{SessionCommand::Connect{std::move(reply)}};
  if (!inner->commands.send(std::move(command))) co_return Err{ClientError(ClientError::Closed{})};
  auto result = co_await answer.recv();
  if (!result) co_return Err{ClientError(ClientError::Closed{})};
  co_return std::move(*result);
}

// Waits until the worker has closed the connection. If the queue no longer accepts commands there
// is nothing to wait for, and the flag is still cleared.
asio::awaitable<void> ControlSession::disconnect() const {
  auto inner = inner_;
  auto [reply, answer] = async::oneshot<std::monostate>();
  SessionCommand command{SessionCommand::Disconnect{std::move(reply)}};
  if (inner->commands.send(std::move(command))) (void)co_await answer.recv();
  inner->connected.store(false);
}

void ControlSession::use_pointer_channel(std::shared_ptr<webrtc::DataChannel> ptr) const {
  // The session owns the channel and the channel owns this callback, so a strong pointer here
  // would form a cycle that keeps them all alive.
  std::weak_ptr<SessionInner> weak = inner_;
  ptr->on_message([weak](std::span<const std::uint8_t> bytes, bool) {
    auto inner = weak.lock();
    if (!inner) return;
    auto event = wire::decode_host_event_frame(bytes);
    if (!event.ok()) {
      session_log()->warn("invalid host pointer frame: {}", event.error().to_string());
      return;
    }
    if (event->is<HostEvent::CursorPosition>()) {
      inner->host_events.send(std::move(event).value());
    } else {
      session_log()->debug("ignoring a non-position frame on the pointer channel");
    }
  });
  // The channel is published after its handler is installed, so no move is sent on it before
  // replies can be handled.
  inner_->pointer.set_channel(std::move(ptr));
}

// ---- data-channel worker --------------------------------------------------

namespace {

// State that the control channel's callback writes and the worker reads. The callback need not run
// on the worker's strand, hence the atomic. Once set, the flag stays set for the life of the
// session.
struct ChannelShared {
  std::atomic<bool> pong_seen{false};
};

// Sorts each frame from the host to whoever waits for it: input-method states to the worker,
// clipboard text to its own queue, and cursor changes to the host event queue. Kinds not listed
// here are ignored, and a frame that cannot be decoded is logged and dropped.
void on_ctrl_message(SessionInner& inner, ChannelShared& shared, CursorImages& images,
                     const async::Sender<ImeStateEvent>& ime_states, std::span<const std::uint8_t> bytes) {
  auto decoded = wire::decode_host_event_frame(bytes);
  if (!decoded.ok()) {
    session_log()->warn("invalid host control frame: {}", decoded.error().to_string());
    return;
  }
  HostEvent event = std::move(decoded).value();
  if (auto* state = event.get_if<ImeStateEvent>()) {
    // The queue is bounded, and this callback must not block. When it is full the newest state is
    // dropped and those already waiting are kept.
    if (ime_states.try_send(*state) == async::SendStatus::Full)
      session_log()->warn("dropping an input-method state: {} are waiting already", kMaxPendingImeStates);
  } else if (auto* clip = event.get_if<HostEvent::Clipboard>()) {
    inner.clipboard.send(std::move(clip->text));
  } else if (auto* pong = event.get_if<HostEvent::Pong>()) {
    shared.pong_seen.store(true);
    const auto now = protocol::now_us();
    // The pong brings back the time stamped on the ping. A stamp of 5000 seen again at 5300
    // records 300 µs, and a stamp at or after the present time records 0 instead of a negative
    // difference.
    link_stats::record_rtt_us(now > pong->value ? now - pong->value : 0);
  } else if (auto* shape = event.get_if<protocol::CursorShape>()) {
    // The size is checked before fill, so an oversized image reaches neither the cache nor the
    // listeners.
    if (shape->image && shape->image->size() > kMaxCursorImageBytes) {
      session_log()->warn("dropping a host cursor image of {} bytes (limit {})", shape->image->size(), kMaxCursorImageBytes);
      return;
    }
    inner.host_events.send(HostEvent{images.fill(std::move(*shape))});
  } else if (event.is<HostEvent::CursorPosition>()) {
    inner.host_events.send(std::move(event));
  }
}

// Carries out commands on an open data channel, sends pings and repeats settled moves. Its members
// are used from a single coroutine on one strand and need no lock. The channel's callback reaches
// it through ime_states and shared.
struct ChannelWorker {
  std::shared_ptr<SessionInner> inner;
  std::shared_ptr<webrtc::DataChannel> ctrl;
  Clock::duration timeout;
  ChannelTimings timings;
  async::Receiver<SessionCommand> commands;
  async::Receiver<ImeStateEvent> ime_states;
  std::shared_ptr<ChannelShared> shared;
  std::uint32_t pings_sent = 0;
  bool failure_logged = false;

  Result<void, ClientError> send_frame(const InputEvent& event) {
    auto frame = wire::encode_input_event_frame(event);
    if (!frame.ok()) return Err{ClientError(ClientError::Wire{frame.error()})};
    auto sent = ctrl->send(*frame);
    if (!sent.ok()) return Err{ClientError(ClientError::Channel{sent.error()})};
    return {};
  }

  // Logs the first failure of a run and stays quiet until a send succeeds. Three failures, a
  // success and another failure give two warnings.
  void report_unreplied(const Result<void, ClientError>& r) {
    if (r.ok()) {
      failure_logged = false;
    } else if (!failure_logged) {
      session_log()->warn("control channel send failed: {} (further failures not logged until it recovers)",
                  r.error().to_string());
      failure_logged = true;
    }
  }

  // Sends the event and, if a reply is wanted, waits for the next input-method state. The worker
  // is suspended during that wait, so later commands stay queued and two requests never compete
  // for one state.
  asio::awaitable<void> carry_out_send(SessionCommand::Send command) {
    auto sent = send_frame(command.event);
    if (!command.reply) {
      report_unreplied(sent);
      co_return;
    }
    SendResult result = std::optional<ImeStateEvent>();
    if (!sent.ok()) {
      result = Err{std::move(sent).error()};
    } else {
      auto& clock = *inner->clock;
      auto raced = co_await (ime_states.recv() || clock.wait_until(clock.now() + timeout));
      // The result index tells which side finished first: 0 is the queue and 1 the timer. The
      // loser is cancelled.
      if (raced.index() == 1) {
        result = Err{ClientError(ClientError::ImeStateTimeout{})};
      } else if (auto state = std::get<0>(raced)) {
        result = std::optional<ImeStateEvent>(*state);
      } else {
        result = Err{ClientError(ClientError::Closed{})};
      }
    }
    command.reply->send(std::move(result));
  }

  // Lets frames already handed to the channel leave before closing it, because closing at once
  // could discard them. The drain is polled and gives up at the deadline, so a stalled peer cannot
  // hold the caller for much longer than timeout.
  asio::awaitable<void> carry_out_disconnect(SessionCommand::Disconnect command) {
    auto& clock = *inner->clock;
    const auto deadline = clock.now() + timeout;
    while (ctrl->buffered_amount() > 0 && clock.now() < deadline)
      co_await clock.wait_until(clock.now() + timings.drain_poll);
    if (ctrl->state() != webrtc::DataChannelState::Closed) ctrl->close();
    inner->connected.store(false);
    command.reply.send(std::monostate{});
  }

  // Each pass does at most one thing: a due ping, then a due settle check, then one command. It
  // then starts again with a fresh time, and sleeps when nothing is due.
  asio::awaitable<void> run() {
    auto& clock = *inner->clock;
    auto next_ping = clock.now();
    auto next_settle = clock.now();
    for (;;) {
      // Pings stop if the host has answered none of them. With a limit of 3, the fourth is held
      // back until a pong has been seen, and after any pong pinging goes on without a limit.
      const bool pinging = pings_sent < timings.unanswered_ping_limit || shared->pong_seen.load();
      auto now = clock.now();
      if (pinging && now >= next_ping) {
        const InputEvent ping{InputEvent::Ping{protocol::now_us()}};
        (void)send_frame(ping);
        // The count stops at its maximum, since wrapping to 0 would make a silent host look newly
        // connected.
        if (pings_sent != std::numeric_limits<std::uint32_t>::max()) ++pings_sent;
        next_ping += timings.ping_interval;  // ticks that fell due follow one after another
        continue;
      }
      if (now >= next_settle) {
        // Missed settle ticks are mostly skipped. With a 10 ms tick due at 0 and a current time of
        // 100, the next tick is max(10, 90) = 90, so little is made up after a long wait.
        next_settle = std::max(next_settle + timings.settle_tick, now - timings.settle_tick);
        if (auto move = inner->pointer.take_settled(now)) report_unreplied(send_frame(*move));
        continue;
      }
      auto r = commands.try_recv();
      if (r.status == async::RecvStatus::Closed) co_return;
      if (r.status == async::RecvStatus::Value) {
        auto& command = r.value->value;
        if (auto* connect = std::get_if<SessionCommand::Connect>(&command)) {
          if (ctrl->state() == webrtc::DataChannelState::Open) {
            connect->reply.send(ConnectResult{});
          } else {
            connect->reply.send(Err{ClientError(ClientError::Closed{})});
          }
        } else if (auto* send = std::get_if<SessionCommand::Send>(&command)) {
          co_await carry_out_send(std::move(*send));
        } else {
          co_await carry_out_disconnect(std::move(std::get<SessionCommand::Disconnect>(command)));
          co_return;
        }
        continue;
      }
      // This wait takes no command, it just reports that one is ready, so nothing is lost when the
      // timer wins. Once pinging stops, next_ping lies in the past and has to be left out, or the
      // wait would end at once and the loop would spin.
      co_await (commands.wait_ready() || clock.wait_until(pinging ? std::min(next_ping, next_settle) : next_settle));
    }
  }
};

// Holds the worker for as long as it runs. The coroutine is spawned detached, which discards its
// outcome, so an exception is logged here or not at all.
asio::awaitable<void> run_channel_worker(std::shared_ptr<ChannelWorker> worker) {
  try {
    co_await worker->run();
  } catch (const std::exception& e) {
    session_log()->warn("control channel worker stopped: {}", e.what());
  }
}

// ---- WebSocket worker -----------------------------------------------------

using ReadResult = Result<WsMessage, WsReadError>;

// Runs as a coroutine of its own, so that a timed-out wait for the answer cancels the wait and not
// the read.
asio::awaitable<void> read_one(std::shared_ptr<WebSocket> ws, async::OneshotSender<ReadResult> reply) {
  auto message = co_await ws->read();
  reply.send(std::move(message));
}

// Takes the frame by value, which keeps its bytes alive in the coroutine until the write has
// finished.
asio::awaitable<Result<void, std::string>> write_one(std::shared_ptr<WebSocket> ws, protocol::Bytes frame) {
  co_return co_await ws->write_binary(frame);
}

// Carries out commands on a WebSocket that it opens when first needed. An empty slot means there
// is no connection. At most one read is outstanding at a time.
struct WebSocketWorker {
  std::shared_ptr<SessionInner> inner;
  std::string url;
  Clock::duration timeout;
  async::Receiver<SessionCommand> commands;
  std::shared_ptr<WebSocket> slot;
  // A read that outlived its answer wait: a cancelled WebSocket read would
  // leave the connection unusable, so a late answer is kept for the next wait.
  std::optional<async::OneshotReceiver<ReadResult>> pending_read;

  // The pending read belongs to the old socket and must go with it, or its result would be taken
  // for an answer on the next connection. Calling this with no connection does nothing.
  void drop_connection() {
    if (slot) slot->abort();
    slot.reset();
    pending_read.reset();
  }

  // Returns at once when a socket exists. Otherwise it checks the URL before any traffic and
  // connects within timeout. The slot is filled on success alone, so after a failure the next
  // command tries again.
  asio::awaitable<Result<void, ClientError>> ensure_ws() {
    if (slot) co_return Result<void, ClientError>{};
    if (auto allowed = check_control_url(url); !allowed.ok())
      co_return Err{ClientError(ClientError::Connect{allowed.error()})};
    WsOptions options;
    options.max_message_bytes = kMaxControlMessageBytes;
    auto& clock = *inner->clock;
    auto raced = co_await (WebSocket::connect(url, std::move(options)) || clock.wait_until(clock.now() + timeout));
    if (raced.index() == 1) co_return Err{ClientError(ClientError::ConnectTimeout{})};
    auto opened = std::move(std::get<0>(raced));
    if (!opened.ok()) co_return Err{ClientError(ClientError::Connect{opened.error()})};
    slot = std::make_shared<WebSocket>(std::move(opened).value());
    inner->connected.store(true);
    session_log()->info("control session connected to {}", url_without_query(url));
    co_return Result<void, ClientError>{};
  }

  asio::awaitable<SendResult> send_on_connection(const InputEvent& event, bool wants_state) {
    auto ready = co_await ensure_ws();
    if (!ready.ok()) co_return Err{std::move(ready).error()};
    auto frame = wire::encode_input_event_frame(event);
    if (!frame.ok()) co_return Err{ClientError(ClientError::Wire{frame.error()})};
    auto ws = slot;
    // Every operation on the socket runs on its strand.
    auto written = co_await asio::co_spawn(ws->get_executor(), write_one(ws, std::move(frame).value()),
                                           asio::use_awaitable);
    if (!written.ok()) co_return Err{ClientError(ClientError::Send{written.error()})};
    if (!wants_state) co_return std::optional<ImeStateEvent>();

    // A read left over from an earlier timeout is reused, because a second read on the same socket
    // must not overlap it.
    if (!pending_read) {
      auto [reply, answer] = async::oneshot<ReadResult>();
      pending_read.emplace(std::move(answer));
      asio::co_spawn(ws->get_executor(), read_one(ws, std::move(reply)), asio::detached);
    }
    auto& clock = *inner->clock;
    auto raced = co_await (pending_read->recv() || clock.wait_until(clock.now() + timeout));
    // The timeout returns before the reset below, which is what keeps the unfinished read for the
    // next request.
    if (raced.index() == 1) co_return Err{ClientError(ClientError::ImeStateTimeout{})};
    pending_read.reset();
    auto got = std::move(std::get<0>(raced));
    if (!got) co_return Err{ClientError(ClientError::Closed{})};
    auto message = std::move(*got);
    if (!message.ok()) {
      switch (message.error().kind) {
        case WsReadError::Kind::Closed:
          // With the slot emptied, the next command opens a new connection.
          drop_connection();
          inner->connected.store(false);
          co_return Err{ClientError(ClientError::Closed{})};
        case WsReadError::Kind::Eof:
          co_return Err{ClientError(ClientError::Closed{})};
        case WsReadError::Kind::Failed:
          co_return Err{ClientError(ClientError::Recv{message.error().text})};
      }
    }
    if (message->kind != WsKind::Binary) co_return Err{ClientError(ClientError::UnexpectedMessage{})};
    auto bytes = protocol::ByteView(reinterpret_cast<const std::uint8_t*>(message->data.data()), message->data.size());
    auto state = wire::decode_ime_state_event_frame(bytes);
    if (!state.ok()) co_return Err{ClientError(ClientError::Wire{state.error()})};
    co_return std::optional<ImeStateEvent>(*state);
  }

  // Takes one command at a time and finishes it before the next, so replies go out in the order of
  // the requests.
  asio::awaitable<void> run() {
    for (;;) {
      auto command = co_await commands.recv();
      if (!command) co_return;
      if (auto* connect = std::get_if<SessionCommand::Connect>(&command->value)) {
        auto r = co_await ensure_ws();
        connect->reply.send(std::move(r));
      } else if (auto* send = std::get_if<SessionCommand::Send>(&command->value)) {
        auto r = co_await send_on_connection(send->event, send->reply.has_value());
        if (send->reply) {
          send->reply->send(std::move(r));
        } else if (!r.ok()) {
          session_log()->warn("scan-code send failed: {}", r.error().to_string());
        }
      } else {
        drop_connection();
        inner->connected.store(false);
        std::get<SessionCommand::Disconnect>(command->value).reply.send(std::monostate{});
        co_return;
      }
    }
  }
};

asio::awaitable<void> run_websocket_worker(std::shared_ptr<WebSocketWorker> worker) {
  try {
    co_await worker->run();
  } catch (const std::exception& e) {
    session_log()->warn("control session worker stopped: {}", e.what());
  }
  // Reached after a normal end and after an exception alike, so the socket is aborted in both
  // cases.
  worker->drop_connection();
}

}  // namespace

// Starts the worker but opens no connection. That waits for the first Connect or Send command. A
// null clock keeps the one SessionInner already has.
ControlSession ControlSession::create(asio::any_io_executor executor, std::string url, Clock::duration timeout,
                                     std::shared_ptr<TimerClock> clock) {
  auto [tx, rx] = async::channel<SessionCommand>();
  auto inner = std::make_shared<SessionInner>(std::move(tx), false);
  if (clock) inner->clock = std::move(clock);
  auto worker = std::make_shared<WebSocketWorker>();
  worker->inner = inner;
  worker->url = std::move(url);
  worker->timeout = timeout;
  worker->commands = std::move(rx);
  asio::co_spawn(asio::make_strand(executor), run_websocket_worker(std::move(worker)), asio::detached);
  return ControlSession(std::move(inner));
}

// Builds a session on an existing data channel. The handlers are installed before ctrl moves into
// the worker and before the worker starts, so the answer to the first ping finds its handler in
// place.
ControlSession ControlSession::over_data_channel(asio::any_io_executor executor,
                                                 std::shared_ptr<webrtc::DataChannel> ctrl, Clock::duration timeout,
                                                 ChannelTimings timings) {
  auto [tx, rx] = async::channel<SessionCommand>();
  auto inner = std::make_shared<SessionInner>(std::move(tx), true);
  inner->pointer.settle_age = timings.settle_age;
  if (timings.clock) inner->clock = timings.clock;
  auto [ime_tx, ime_rx] = async::channel<ImeStateEvent>(kMaxPendingImeStates);
  auto shared = std::make_shared<ChannelShared>();

  std::weak_ptr<SessionInner> weak = inner;
  auto images = std::make_shared<CursorImages>();
  // The handler shares ownership of the image cache and the pong flag but holds the session
  // weakly. Frames that arrive after the session is gone are ignored.
  ctrl->on_message([weak, shared, images, ime_tx = std::move(ime_tx)](std::span<const std::uint8_t> bytes, bool) {
    if (auto in = weak.lock()) on_ctrl_message(*in, *shared, *images, ime_tx, bytes);
  });
  ctrl->on_close([weak] {
    if (auto in = weak.lock()) in->connected.store(false);
  });

  auto worker = std::make_shared<ChannelWorker>();
  worker->inner = inner;
  worker->ctrl = std::move(ctrl);
  worker->timeout = timeout;
  worker->timings = timings;
  worker->commands = std::move(rx);
  worker->ime_states = std::move(ime_rx);
  worker->shared = std::move(shared);
  // The strand runs the worker's steps one after another even when the executor has several
  // threads.
  asio::co_spawn(asio::make_strand(executor), run_channel_worker(std::move(worker)), asio::detached);
  return ControlSession(std::move(inner));
}

}  // namespace lumaphore::network
