#pragma once

// The test host's signaling end: serves one viewer over a signaling
// transport the way a host program does. On the local network it challenges
// the viewer, checks its Auth against the session key, tags its offer and
// checks the answer's tag; relayed through the coordinator it offers plainly.
// Candidates go both ways. Faults of the authentication can be scripted.
// Single-threaded: run it on the event loop the TestHost was created with.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumaphore/base/result.hpp"
#include "lumaphore/network/async/channel.hpp"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/network/media.hpp"
#include "lumaphore/test_host/test_host.hpp"

namespace lumaphore::test_host {

enum class AuthFault {
  None,
  NoChallenge,  // offers at once, without a challenge
  BadOfferTag,  // the offer's tag does not verify
  Reject,       // refuses the viewer's Auth
};

struct HostSignalingOptions {
  std::optional<network::SessionKey> key;  // LAN; none when relayed
  AuthFault fault = AuthFault::None;
};

class HostSignaling {
 public:
  HostSignaling(std::shared_ptr<TestHost> host, network::MediaSignaling signaling, HostSignalingOptions options);

  // Serves the viewer until the transport closes or `stop`; then lets the
  // transport go (a relayed one leaves the coordinator's signaling).
  boost::asio::awaitable<void> run();
  // Asks the host for a new offer and sends it (a renegotiation).
  void offer_again();
  // Ends `run` (a relayed transport stays open after the viewer left).
  void stop();

  // The SDP of every offer sent, in order.
  const std::vector<std::string>& offers() const noexcept { return offers_; }
  // The SDP of every answer received, in order.
  const std::vector<std::string>& answers() const noexcept { return answers_; }
  // What went wrong on the host's side; empty when nothing did.
  const std::string& error() const noexcept { return error_; }
  bool auth_accepted() const noexcept { return auth_accepted_; }
  // When the first offer went out.
  std::optional<std::chrono::steady_clock::time_point> first_offer_sent() const noexcept { return first_offer_sent_; }

 private:
  struct Event {
    std::optional<network::SignalingMessage> message;  // none: the transport closed
    std::optional<std::string> offer;                  // an offer the host created
    bool stop = false;
  };
  boost::asio::awaitable<void> pump();
  boost::asio::awaitable<void> serve();
  void send_offer(const std::string& sdp);
  void send(network::SignalingMessage message);
  void make_offer();

  std::shared_ptr<TestHost> host_;
  std::optional<network::MediaSignaling> signaling_;  // none once `run` ended
  HostSignalingOptions options_;
  network::async::Sender<Event> events_tx_;
  network::async::Receiver<Event> events_rx_;
  std::optional<std::string> nonce_;
  bool offered_ = false;
  std::optional<std::chrono::steady_clock::time_point> first_offer_sent_;
  bool auth_accepted_ = false;
  std::vector<webrtc::IceCandidate> held_candidates_;
  std::vector<std::string> offers_;
  std::vector<std::string> answers_;
  std::string error_;
};

// Accepts one LAN signaling WebSocket on `acceptor` and returns the host end.
boost::asio::awaitable<Result<network::SignalingHost, std::string>> accept_signaling(
    boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace lumaphore::test_host
