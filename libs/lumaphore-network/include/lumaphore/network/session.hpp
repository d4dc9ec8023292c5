#pragma once

// The control session: the viewer's road for input to the host and host
// events back. One handle type over two transports: the host's control
// WebSocket (`ControlSession::create`) and the "ctrl" data channel of a
// WebRTC session (`ControlSession::over_data_channel`, with "ptr" for
// pointer moves). Each call becomes a command on a queue that one worker
// task carries out in order; pointer moves with no button held go straight
// onto "ptr" when it is open.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lumaphore/base/result.hpp"
#include "lumaphore/network/async/broadcast.hpp"
#include "lumaphore/network/async/channel.hpp"
#include "lumaphore/network/async/oneshot.hpp"
#include "lumaphore/network/timer_clock.hpp"
#include "lumaphore/network/wire.hpp"
#include "lumaphore/protocol/ime.hpp"
#include "lumaphore/protocol/input.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::network {

// Subscribers' backlog of host clipboard texts and cursor events.
inline constexpr std::size_t kClipboardBroadcastCapacity = 8;
inline constexpr std::size_t kHostEventBroadcastCapacity = 16;
// Input-method states the host sent and no command has taken yet.
inline constexpr std::size_t kMaxPendingImeStates = 16;
// Cursor images kept per "ctrl" channel, and the largest one accepted.
inline constexpr std::size_t kMaxCursorImages = 256;
inline constexpr std::size_t kMaxCursorImageBytes = 1024 * 1024;
// Above this many bytes waiting on "ptr", a move is not written there.
inline constexpr std::uint64_t kPointerBufferLimit = 512;
// Largest message read from the control WebSocket.
inline constexpr std::size_t kMaxControlMessageBytes = 64 * 1024;

class ClientError {
 public:
  struct Connect {
    std::string text;
    bool operator==(const Connect&) const = default;
  };
  struct ConnectTimeout {
    bool operator==(const ConnectTimeout&) const = default;
  };
  struct ImeStateTimeout {
    bool operator==(const ImeStateTimeout&) const = default;
  };
  struct Recv {
    std::string text;
    bool operator==(const Recv&) const = default;
  };
  struct Send {
    std::string text;
    bool operator==(const Send&) const = default;
  };
  struct Wire {
    wire::WireError error;
    bool operator==(const Wire&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  struct UnexpectedMessage {
    bool operator==(const UnexpectedMessage&) const = default;
  };
  struct Channel {
    std::string text;
    bool operator==(const Channel&) const = default;
  };
  using Variant = std::variant<Connect, ConnectTimeout, ImeStateTimeout, Recv, Send, Wire, Closed,
                               UnexpectedMessage, Channel>;

  ClientError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::remove_cvref_t<T>, Variant>>>
  ClientError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Variant value;

  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  std::string to_string() const;
  bool operator==(const ClientError&) const = default;
};

// The answer to a send: the host's input-method state for an input-method
// command, nothing for every other event.
using SendResult = Result<std::optional<protocol::ImeStateEvent>, ClientError>;
using ConnectResult = Result<void, ClientError>;

struct SessionCommand {
  struct Connect {
    async::OneshotSender<ConnectResult> reply;
  };
  struct Send {
    protocol::InputEvent event;
    std::optional<async::OneshotSender<SendResult>> reply;
  };
  struct Disconnect {
    async::OneshotSender<std::monostate> reply;
  };
  std::variant<Connect, Send, Disconnect> value;
};

// Routing state of pointer moves over "ptr".
class PointerPath {
 public:
  using Clock = std::chrono::steady_clock;

  // Updates the held-button count; true when the event may take "ptr".
  bool note(const protocol::InputEvent& event);
  // The installed "ptr" channel when it is open.
  std::shared_ptr<webrtc::DataChannel> open_channel() const;
  void set_channel(std::shared_ptr<webrtc::DataChannel> channel);
  void set_unsettled(protocol::InputEvent event, Clock::time_point now = Clock::now());
  // The stored move once it is at least `settle_age` old.
  std::optional<protocol::InputEvent> take_settled(Clock::time_point now = Clock::now());
  std::uint8_t held() const noexcept { return held_.load(); }

  std::chrono::steady_clock::duration settle_age = std::chrono::milliseconds(80);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<protocol::InputEvent, Clock::time_point>> unsettled_;
  std::shared_ptr<webrtc::DataChannel> channel_;
  std::atomic<std::uint8_t> held_{0};
};

struct SessionInner {
  explicit SessionInner(async::Sender<SessionCommand> c, bool is_connected)
      : commands(std::move(c)), connected(is_connected) {}
  async::Sender<SessionCommand> commands;
  async::BroadcastSender<std::string> clipboard{kClipboardBroadcastCapacity};
  async::BroadcastSender<protocol::HostEvent> host_events{kHostEventBroadcastCapacity};
  std::atomic<bool> connected;
  PointerPath pointer;
  // Stamps the pointer moves; the data-channel worker's clock.
  std::shared_ptr<TimerClock> clock = TimerClock::steady();
};

// Completes cursor shapes sent without an image from the images seen before.
class CursorImages {
 public:
  // The shape to publish: with the cached image when it carries none.
  protocol::CursorShape fill(protocol::CursorShape shape);
  std::size_t size() const noexcept { return images_.size(); }

 private:
  std::map<std::uint64_t, protocol::Bytes> images_;
};

// The data-channel worker's timers; tests shorten them.
struct ChannelTimings {
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(2);
  std::chrono::steady_clock::duration settle_tick = std::chrono::milliseconds(40);
  std::chrono::steady_clock::duration settle_age = std::chrono::milliseconds(80);
  std::chrono::steady_clock::duration drain_poll = std::chrono::milliseconds(10);
  // Pings sent to a host that has never answered before pinging pauses.
  std::uint32_t unanswered_ping_limit = 3;
  // What the timers above and the time-out run on; null: the steady clock.
  std::shared_ptr<TimerClock> clock;
};

class ControlSession {
 public:
  // A WebSocket session; connects on the first Connect or Send. Its worker
  // runs on `executor`.
  // Its time-outs run on `clock` (null: the steady clock).
  static ControlSession create(boost::asio::any_io_executor executor, std::string url,
                               std::chrono::steady_clock::duration timeout,
                               std::shared_ptr<TimerClock> clock = nullptr);
  // A session on the host's "ctrl" data channel; connected from the start.
  static ControlSession over_data_channel(boost::asio::any_io_executor executor,
                                          std::shared_ptr<webrtc::DataChannel> ctrl,
                                          std::chrono::steady_clock::duration timeout,
                                          ChannelTimings timings = {});
  // Installs the host's "ptr" data channel for pointer moves.
  void use_pointer_channel(std::shared_ptr<webrtc::DataChannel> ptr) const;

  boost::asio::awaitable<ConnectResult> connect() const;
  boost::asio::awaitable<SendResult> send(protocol::InputEvent event) const;
  boost::asio::awaitable<void> disconnect() const;
  bool is_connected() const noexcept { return inner_->connected.load(); }

  async::BroadcastReceiver<protocol::HostEvent> host_cursor() const { return inner_->host_events.subscribe(); }
  async::BroadcastReceiver<std::string> host_clipboard() const { return inner_->clipboard.subscribe(); }

  const std::shared_ptr<SessionInner>& inner() const noexcept { return inner_; }

 private:
  explicit ControlSession(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  SendResult send_pointer(const protocol::InputEvent& event, webrtc::DataChannel& channel) const;
  std::shared_ptr<SessionInner> inner_;
};

}  // namespace lumaphore::network

template <>
struct fmt::formatter<lumaphore::network::ClientError> : fmt::formatter<std::string_view> {
  auto format(const lumaphore::network::ClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
