/*
 * Turns calls that report through a callback into Asio operations whose result form the completion
 * token chooses. Each wrapper packs its arguments into a `start` function and passes it to
 * detail::initiate, which makes the token's handler callable by the connection. Failures arrive
 * inside the Result as an ordinary value: with use_awaitable the co_await returns it and does not
 * throw, so the caller has to check it.
 */
#pragma once

// Asio completion-token forms of the peer connection's callback calls, so a
// session can `co_await` them (asio::use_awaitable) or pass any other token.
// Completions run on the connection's executor, as the callbacks do.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::webrtc {

namespace detail {
// Adapts a one-shot Asio handler to the std::function the layer takes.
template <class Signature, class Token, class Start>
auto initiate(Token&& token, Start start) {
  // The token decides when `start` runs; use_awaitable waits for the co_await. That is why `start`
  // owns what it needs instead of referring to the caller's variables.
  return boost::asio::async_initiate<Token, Signature>(
      [](auto handler, Start start) {
        // Asio handlers may be move-only, while std::function needs a copyable target; the shared
        // pointer provides that.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler is called as an rvalue, which uses it up, so the layer must call back no
        // more than once.
        start([shared](auto&&... args) { std::move(*shared)(std::forward<decltype(args)>(args)...); });
      },
      token, std::move(start));
}
}  // namespace detail

template <class Token>
auto async_set_remote_offer(std::shared_ptr<PeerConnection> pc, std::string sdp, Token&& token) {
  // The captured `pc` keeps the connection alive until the call is made, and `mutable` lets the
  // text be moved on instead of copied.
  return detail::initiate<void(Result<void, Error>)>(std::forward<Token>(token),
                                                     [pc, sdp = std::move(sdp)](auto done) mutable {
                                                       pc->set_remote_offer(std::move(sdp), std::move(done));
                                                     });
}

template <class Token>
auto async_create_answer(std::shared_ptr<PeerConnection> pc, Token&& token) {
  return detail::initiate<void(Result<std::string, Error>)>(
      std::forward<Token>(token), [pc](auto done) { pc->create_answer(std::move(done)); });
}

template <class Token>
auto async_set_local_answer(std::shared_ptr<PeerConnection> pc, std::string sdp, Token&& token) {
  return detail::initiate<void(Result<void, Error>)>(std::forward<Token>(token),
                                                     [pc, sdp = std::move(sdp)](auto done) mutable {
                                                       pc->set_local_answer(std::move(sdp), std::move(done));
                                                     });
}

template <class Token>
auto async_add_remote_candidate(std::shared_ptr<PeerConnection> pc, IceCandidate candidate, Token&& token) {
  return detail::initiate<void(Result<void, Error>)>(
      std::forward<Token>(token), [pc, candidate = std::move(candidate)](auto done) mutable {
        pc->add_remote_candidate(std::move(candidate), std::move(done));
      });
}

template <class Token>
auto async_get_stats(std::shared_ptr<PeerConnection> pc, Token&& token) {
  // The report comes without a Result, so this signature has no place for an error.
  return detail::initiate<void(StatsReport)>(std::forward<Token>(token),
                                             [pc](auto done) { pc->get_stats(std::move(done)); });
}

template <class Token>
auto async_close(std::shared_ptr<PeerConnection> pc, Token&& token) {
  // Completes without a value; it tells only that the close has called back.
  return detail::initiate<void()>(std::forward<Token>(token), [pc](auto done) { pc->close(std::move(done)); });
}

}  // namespace lumaphore::webrtc
