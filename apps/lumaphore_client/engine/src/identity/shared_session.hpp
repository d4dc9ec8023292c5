#pragma once

// The one identity session of the process, and what the relayed video
// session takes from it.
//
// Every identity call and the relayed video session pass the coordinator
// base URL their caller gave (the built-in development default when none).
// The first call fills the shared session with that base; the session is
// never replaced, so every later call of the process talks to that first
// coordinator whatever base it passes (a different one is logged once as a
// warning).
//
// For the relayed video session:
//
//   #include "identity/shared_session.hpp"
//   namespace ident = lumaphore::engine::api::identity;
//   auto id = ident::relay_signaling_identity(coordinator_url, peer_device_id);
//   if (!id.ok()) ... id.error() is the attempt's signaling error text ...
//   auto relay = ident::account_relay_credentials(*id->session);   // logs its own failures
//   // set_turn_servers: one server of relay->urls, username, credential, or none
//   // config: id->coordinator_base, id->access_token, id->local_device_id,
//   //         id->peer_device_id, token provider wrapping id->token_source

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/identity_session.hpp"
#include "lumaphore/base/result.hpp"

namespace lumaphore::engine::api::identity {

// The coordinator base used when a caller passes none: a coordinator run by
// a developer on this machine.
inline constexpr std::string_view kDefaultCoordinatorUrl = "http://127.0.0.1:8080";

// The log target of the identity calls.
inline constexpr std::string_view kLogTarget = "lumaphore_engine::api::identity";

// `coordinator_url`, or kDefaultCoordinatorUrl when absent.
std::string base_or_default(const std::optional<std::string>& coordinator_url);

// The shared session, filled first from `coordinator_url` (the default when
// absent) if it is still empty. Concurrent first calls fill it once; the
// others wait for it. Thread-safe.
std::shared_ptr<IdentitySession> session(const std::optional<std::string>& coordinator_url);

// --- For the relayed video session ---------------------------------------------

// A fresh access token, or the display text of why there is none. Holds its
// own reference to the session. Blocks the calling thread for the time of a
// token refresh (at most the HTTP time-out of the identity client); callable
// from any thread.
using TokenSource = std::function<Result<std::string, std::string>()>;
TokenSource token_source(std::shared_ptr<IdentitySession> session);

// What relayed signaling needs of the account. `access_token` is a secret:
// never log it.
struct RelaySignalingIdentity {
  // The base of the shared session: the coordinator that issued the token,
  // which may differ from the base the caller passed.
  std::string coordinator_base;
  std::string access_token;
  Uuid local_device_id;
  Uuid peer_device_id;
  TokenSource token_source;
  std::shared_ptr<IdentitySession> session;
};

// In order: no `peer_device_id` fails with "missing peer_device_id for cloud
// signaling", one that is not a UUID with the UUID parser's message; then
// the shared session (filled from `coordinator_url` if still empty), its
// access token (failure: the identity error's display text, e.g. "not logged
// in"), and this device's id (never registered: "local device not
// registered"; failure: the display text).
Result<RelaySignalingIdentity, std::string> relay_signaling_identity(
    const std::optional<std::string>& coordinator_url, const std::optional<std::string>& peer_device_id);

// The account's relay credentials: none when the coordinator has no relay for
// the account (404), and none after the warn line "TURN credentials
// unavailable: {}" (target kVideoLogTarget) on any other failure. Secrets.
inline constexpr std::string_view kVideoLogTarget = "lumaphore_engine::api::video";
std::optional<idlib::TurnCredentials> account_relay_credentials(const IdentitySession& session);

namespace detail {
// Makes the session for a base when the slot is filled.
using SessionFactory = std::function<std::shared_ptr<IdentitySession>(std::string_view base)>;
// Empties the slot and sets how it is filled next (tests only); no factory
// restores the real session of make_real_session.
void reset_shared_session(SessionFactory factory = nullptr);
}  // namespace detail

}  // namespace lumaphore::engine::api::identity
