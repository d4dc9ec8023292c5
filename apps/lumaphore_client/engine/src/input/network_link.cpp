/*
 * Passes each control-link call on to the wrapped network session and turns the session's error
 * values into the plain text the input module works with. A link wraps either a session the
 * transport built or a new WebSocket session, which is given the input runtime's executor.
 */
#include "input/network_link.hpp"

#include "input/input_runtime.hpp"

namespace lumaphore::engine::input {

boost::asio::awaitable<SendAnswer> NetworkControlLink::send(InputEvent event) {
  // ControlSession::send queues the event before it first suspends.
  auto sent = co_await session_.send(std::move(event));
  // SendAnswer carries only a string as its error, so the session's error object ends here.
  if (!sent.ok()) co_return Err{sent.error().to_string()};
  co_return std::move(sent).value();
}

boost::asio::awaitable<ConnectAnswer> NetworkControlLink::connect() {
  auto connected = co_await session_.connect();
  if (!connected.ok()) co_return Err{connected.error().to_string()};
  co_return ConnectAnswer{};
}

boost::asio::awaitable<void> NetworkControlLink::disconnect() { co_await session_.disconnect(); }

SharedControlLink link_control_session(network::ControlSession session) {
  return std::make_shared<NetworkControlLink>(std::move(session));
}

SharedControlLink open_websocket_control_session(const std::string& url, std::chrono::steady_clock::duration timeout) {
  return link_control_session(network::ControlSession::create(input_runtime().get_executor(), url, timeout));
}

}  // namespace lumaphore::engine::input
