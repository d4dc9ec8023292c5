/*
 * Plays the host's part of one signaling session as a single loop over a queue of events. pump
 * feeds that queue with the viewer's messages, the TestHost's offer hook adds finished offers, and
 * stop adds the end mark; serve takes them out one by one and answers. An offer therefore takes a
 * detour: make_offer asks the host, the SDP returns as an event, and send_offer tags and sends it.
 * Candidates skip the queue but wait for the first offer. run joins serve and pump and releases
 * the transport when serve ends.
 */
#include "lumaphore/test_host/signaling_host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/network/websocket.hpp"

namespace lumaphore::test_host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SM = network::SignalingMessage;
using network::TagPurpose;

HostSignaling::HostSignaling(std::shared_ptr<TestHost> host, network::MediaSignaling signaling,
                             HostSignalingOptions options)
    : host_(std::move(host)), signaling_(std::in_place, std::move(signaling)), options_(std::move(options)) {
  // The queue exists from construction, so stop has a sender to use even before run has started.
  auto [tx, rx] = network::async::channel<Event>();
  events_tx_ = std::move(tx);
  events_rx_ = std::move(rx);
}

void HostSignaling::offer_again() { make_offer(); }

// Stopping goes through the same queue as everything else, so events queued earlier are handled
// first.
void HostSignaling::stop() { events_tx_.send(Event{std::nullopt, std::nullopt, true}); }

// Only starts the work; the SDP arrives later through the hook that serve installs. The callback
// captures `this`, so this object must live until the host reports back. The first error is kept,
// and later ones do not replace it.
void HostSignaling::make_offer() {
  host_->offer([this](Result<void, std::string> r) {
    if (!r.ok() && error_.empty()) error_ = "offer: " + r.error();
  });
}

void HostSignaling::send_offer(const std::string& sdp) {
  std::optional<std::string> tag;
  if (options_.key) {
    tag = options_.key->tag(TagPurpose::Offer, nonce_.value_or(""), sdp);
    // The first character is swapped for one that surely differs: '0' becomes '1' and anything
    // else becomes '0'. The tag keeps its length and fails only on verification.
    if (options_.fault == AuthFault::BadOfferTag) {
      (*tag)[0] = (*tag)[0] == '0' ? '1' : '0';
    }
  }
  offers_.push_back(sdp);
  send(SM::Offer{sdp, std::move(tag)});
  if (!first_offer_sent_) first_offer_sent_ = std::chrono::steady_clock::now();
  // Candidates found before the first offer went out are sent now, so the viewer never gets a
  // candidate ahead of the offer it belongs to. Later ones go out directly.
  if (!offered_) {
    offered_ = true;
    for (auto& c : held_candidates_) send(SM::Candidate{c.candidate, c.sdp_mid, c.sdp_mline_index});
    held_candidates_.clear();
  }
}

asio::awaitable<void> HostSignaling::pump() {
  for (;;) {
    auto message = co_await signaling_->recv();
    const bool closed = !message;
    events_tx_.send(Event{std::move(message), std::nullopt, false});
    if (closed) break;
  }
  // pump must not return after the close: run would then cancel serve while messages are still
  // queued. It waits here until serve has finished and cancels it.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> HostSignaling::serve() {
  // Both hooks are set before the first make_offer below, since an offer made without them would
  // reach nobody.
  host_->on_offer([this](std::string sdp) { events_tx_.send(Event{std::nullopt, std::move(sdp), false}); });
  host_->on_candidate([this](webrtc::IceCandidate c) {
    if (offered_) {
      send(SM::Candidate{c.candidate, c.sdp_mid, c.sdp_mline_index});
    } else {
      held_candidates_.push_back(std::move(c));
    }
  });

  // With a key the offer waits until the viewer's Auth is accepted. Without one, or with
  // NoChallenge, it is made at once.
  if (options_.key && options_.fault != AuthFault::NoChallenge) {
    nonce_ = network::new_nonce();
    send(SM::Challenge{*nonce_});
  } else {
    make_offer();
  }

  for (;;) {
    auto event = co_await events_rx_.recv();
    if (!event || event->stop) break;
    if (event->offer) {
      send_offer(*event->offer);
      continue;
    }
    if (!event->message) break;  // the viewer went away
    const SM& m = *event->message;
    if (const auto* auth = m.get_if<SM::Auth>()) {
      // The order matters: the key and the nonce are checked for presence before they are used. A
      // refused viewer stays connected, and the loop goes on to its next message.
      const bool known = options_.key && auth->key_id == options_.key->id() && nonce_ &&
                         options_.key->verify(TagPurpose::Auth, *nonce_, "", auth->tag);
      if (!known || options_.fault == AuthFault::Reject) {
        send(SM::Rejected{"unknown session key"});
        continue;
      }
      auth_accepted_ = true;
      make_offer();
    } else if (const auto* answer = m.get_if<SM::Answer>()) {
      if (options_.key) {
        // With a key, an answer whose tag is absent or does not verify is dropped: it is neither
        // recorded in `answers_` nor given to the host.
        if (!answer->auth || !options_.key->verify(TagPurpose::Answer, nonce_.value_or(""), answer->sdp, *answer->auth)) {
          if (error_.empty()) error_ = "answer not signed with the session key";
          continue;
        }
      }
      answers_.push_back(answer->sdp);
      host_->set_answer(answer->sdp, [this](Result<void, std::string> r) {
        if (!r.ok() && error_.empty()) error_ = "set answer: " + r.error();
      });
    } else if (const auto* c = m.get_if<SM::Candidate>()) {
      host_->add_candidate(webrtc::IceCandidate{c->candidate, c->sdp_mid, c->sdp_mline_index});
    }
  }
  // The hooks capture `this`, and the shared host can outlive this object, so they are taken out.
  host_->on_offer(nullptr);
  host_->on_candidate(nullptr);
}

void HostSignaling::send(network::SignalingMessage message) {
  // After run has ended there is no transport, and a late message is dropped.
  if (signaling_) signaling_->send(std::move(message));
}

asio::awaitable<void> HostSignaling::run() {
  co_await (serve() || pump());
  // The transport goes with the viewer, not with the host: a relayed one
  // keeps this host registered with the coordinator for as long as it
  // exists, and the next viewer's messages must reach the next session.
  signaling_.reset();
}

// Takes one connection per call. A failed accept or a failed WebSocket handshake comes back as
// error text; the acceptor stays with the caller and must outlive the wait.
asio::awaitable<Result<network::SignalingHost, std::string>> accept_signaling(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(ec.message());
  auto ws = co_await network::WebSocket::accept(std::move(socket));
  if (!ws.ok()) co_return Err(ws.error());
  co_return network::SignalingHost::start(std::move(ws).value());
}

}  // namespace lumaphore::test_host
