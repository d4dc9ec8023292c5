#pragma once

// A fake of the coordinator's signaling WebSocket for tests and local runs.
// Devices connect to "/signal?token=...", register their device id and ask
// for relays to other registered devices, which receive the payload in an
// envelope (on the connection that registered the device last); an
// unregistered target gets "target device offline". Faults can
// be scripted: an error or a close instead of the registration reply,
// dropped or frozen connections, error replies to relays.
//
// Single-threaded: every member is used on the event loop's thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumaphore/network/uuid.hpp"
#include "lumaphore/network/websocket.hpp"

namespace lumaphore::fake_signaling {

class FakeSignalingServer {
 public:
  // Listens on 127.0.0.1 (port 0: any free port) and starts accepting.
  explicit FakeSignalingServer(boost::asio::io_context& io, std::uint16_t port = 0);
  ~FakeSignalingServer();

  // "http://127.0.0.1:<port>", as an account service base URL.
  std::string base_url() const;
  std::uint16_t port() const;

  // Script: reply to the next registrations with this error text.
  std::optional<std::string> registration_error;
  // Script: close the connection instead of confirming a registration.
  bool close_instead_of_registered = false;
  // Script: send "relayed" (unasked) before "registered".
  bool relayed_before_registered = false;
  // Script: answer the next relay requests with these error texts, in order,
  // instead of relaying them.
  std::deque<std::string> relay_errors;

  // Closes every connection at once (no closing handshake).
  void drop_connections();
  // Stops reading from every open connection: no replies, no pongs.
  void freeze_connections();
  // Sends a raw text frame to a registered device.
  void send_raw(const network::Uuid& device, std::string text);

  // Access tokens seen in connection URLs, in order (tests only).
  const std::vector<std::string>& tokens() const noexcept { return tokens_; }
  std::size_t connections_opened() const noexcept { return tokens_.size(); }
  std::size_t open_connections() const;
  bool is_registered(const network::Uuid& device) const;
  // Relay requests received (the JSON texts), in order.
  const std::vector<std::string>& relay_requests() const noexcept { return relays_; }

 private:
  struct Connection;
  static void send_in_order(std::shared_ptr<Connection> c, std::string text);
  void start_accept();
  void serve(std::shared_ptr<Connection> c);
  std::shared_ptr<Connection> find(const network::Uuid& device) const;

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::vector<std::string> tokens_;
  std::vector<std::string> relays_;
  std::uint64_t registrations_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace lumaphore::fake_signaling
