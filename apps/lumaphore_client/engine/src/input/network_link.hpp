#pragma once

// The network library's ControlSession as a ControlLink.

#include <chrono>
#include <string>

#include "input/control_link.hpp"
#include "lumaphore/network/session.hpp"

namespace lumaphore::engine::input {

class NetworkControlLink final : public ControlLink {
 public:
  explicit NetworkControlLink(network::ControlSession session) : session_(std::move(session)) {}

  boost::asio::awaitable<SendAnswer> send(InputEvent event) override;
  boost::asio::awaitable<ConnectAnswer> connect() override;
  boost::asio::awaitable<void> disconnect() override;
  bool is_connected() const override { return session_.is_connected(); }
  network::async::BroadcastReceiver<std::string> host_clipboard() override { return session_.host_clipboard(); }
  network::async::BroadcastReceiver<HostEvent> host_cursor() override { return session_.host_cursor(); }

  const network::ControlSession& session() const noexcept { return session_; }

 private:
  network::ControlSession session_;
};

// A handle of a session the transport built.
SharedControlLink link_control_session(network::ControlSession session);
// A new WebSocket session to `url`; its worker runs on the input runtime.
SharedControlLink open_websocket_control_session(const std::string& url, std::chrono::steady_clock::duration timeout);

}  // namespace lumaphore::engine::input
