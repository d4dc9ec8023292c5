#pragma once

// ControlLink: the input module's view of one control session to the host.
// The network library's ControlSession reaches the module through an
// adapter (network_link.hpp); tests use a recording fake.
//
// Every coroutine here runs on the input runtime (input_runtime.hpp), whose
// one thread carries events to the session in the order they were handed
// on. send() must hand its event to the session before its first
// suspension, so that order is the order on the wire.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lumaphore/base/result.hpp"
#include "lumaphore/network/async/broadcast.hpp"
#include "lumaphore/protocol/ime.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::engine::input {

using protocol::HostEvent;
using protocol::ImeStateEvent;
using protocol::InputEvent;

// The host's input-method state for an input-method command, nothing for
// every other event, or the session's error text.
using SendAnswer = Result<std::optional<ImeStateEvent>, std::string>;
using ConnectAnswer = Result<void, std::string>;

// The session's answer once it is gone.
inline constexpr std::string_view kClosedText = "connection closed before response";

class ControlLink {
 public:
  virtual ~ControlLink() = default;

  // Sends one event (the event is with the session before the first suspension).
  virtual boost::asio::awaitable<SendAnswer> send(InputEvent event) = 0;
  // Opens the session's connection now (WebSocket sessions).
  virtual boost::asio::awaitable<ConnectAnswer> connect() = 0;
  // Closes the connection; never fails.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  virtual bool is_connected() const = 0;
  // New receivers of the host's clipboard texts and cursor events.
  virtual network::async::BroadcastReceiver<std::string> host_clipboard() = 0;
  virtual network::async::BroadcastReceiver<HostEvent> host_cursor() = 0;

  // The session's runtime is gone (its video session ended): from now on
  // sends answer kClosedText and nothing of the session is touched.
  void close() noexcept { closed_.store(true); }
  bool closed() const noexcept { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

using SharedControlLink = std::shared_ptr<ControlLink>;

}  // namespace lumaphore::engine::input
