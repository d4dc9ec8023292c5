#pragma once

// The signed-in session: the coordinator client joined with the token
// storage. Copies share client, storage, clock and the refresh in flight.
// Every operation blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/identity/client.hpp"
#include "lumaphore/identity/clock.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/device.hpp"
#include "lumaphore/identity/error.hpp"
#include "lumaphore/identity/json_record.hpp"
#include "lumaphore/identity/mac_sign_in.hpp"
#include "lumaphore/identity/session_request.hpp"
#include "lumaphore/identity/token_store.hpp"
#include "lumaphore/identity/turn.hpp"
#include "lumaphore/identity/uuid.hpp"

namespace lumaphore::identity {

// The coordinator's token reply. Holds secrets: never log it.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_in = 0;  // read, not used: expiry comes from the token itself
  std::optional<std::string> email;
};

Result<TokenResponse, JsonError> decode_token_response(const nlohmann::json& value);

// A token whose JWT payload has no usable "exp", or whose "exp" is at most
// 60 s after `now_unix`, counts as expired.
bool jwt_access_expired(std::string_view token, int64_t now_unix);
bool jwt_exp_passed(std::span<const uint8_t> payload, int64_t now_unix);

// Seconds before a token's stated expiry from which it is refreshed.
inline constexpr int64_t kAccessTokenExpiryMarginSecs = 60;

class AuthSession {
 public:
  AuthSession(CoordinatorClient client, std::shared_ptr<TokenStorage> storage,
              std::shared_ptr<Clock> clock = system_clock());
  // CoordinatorClient of `base` with the standard HTTP settings.
  AuthSession(std::string_view base, std::shared_ptr<TokenStorage> storage);

  const CoordinatorClient& client() const { return client_; }
  const std::shared_ptr<TokenStorage>& storage() const { return storage_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // --- Tokens --------------------------------------------------------------
  // The stored access token while it is valid for more than 60 s, else a
  // refreshed one. Concurrent callers that need a refresh share one request.
  Result<std::string, IdentityError> access_token() const;
  // POST without bearer, then accept_tokens.
  Result<TokenResponse, IdentityError> token_request(std::string_view path,
                                                     const nlohmann::json& body) const;
  Result<TokenResponse, IdentityError> accept_tokens(const HttpReply& reply) const;
  Result<void, IdentityError> persist_tokens(const TokenResponse& tokens, std::string_view email,
                                             std::string_view coordinator_url) const;

  bool is_logged_in() const;
  Result<std::optional<std::string>, IdentityError> stored_email() const;
  Result<std::string, IdentityError> coordinator_url() const;

  // --- E-mail sign-in and sign-out ----------------------------------------------
  Result<void, IdentityError> login(std::string_view email) const;
  // Clears every stored value; the coordinator is not contacted.
  Result<void, IdentityError> logout() const;

  // --- Devices -------------------------------------------------------------------
  // Makes sure this device has its ed25519 key (replacing a legacy
  // registration), reuses the stored device id while the coordinator still
  // lists it, else registers. Registrations of one session run one at a time.
  Result<DeviceInfo, IdentityError> register_this_device(std::string_view display_name,
                                                         Platform platform,
                                                         std::string_view role) const;
  Result<std::vector<DeviceInfo>, IdentityError> list_devices() const;
  Result<void, IdentityError> revoke_device(const Uuid& device_id) const;
  // The stored device id; a stored text that is not a UUID is InvalidResponse.
  Result<std::optional<Uuid>, IdentityError> local_device_id() const;
  Result<DeviceKeypair, IdentityError> device_keypair() const;

  // --- Connect requests ------------------------------------------------------------
  Result<SessionConnectInfo, IdentityError> request_session(const Uuid& to_device_id,
                                                            std::chrono::milliseconds timeout) const;
  Result<SessionConnectInfo, IdentityError> wait_for_session(const Uuid& request_id,
                                                             std::chrono::milliseconds timeout) const;
  Result<SessionConnectInfo, IdentityError> fetch_session_connect(const Uuid& request_id) const;

  // --- Relay credentials -----------------------------------------------------------
  // None when the coordinator has no relay for this account (404).
  Result<std::optional<TurnCredentials>, IdentityError> turn_credentials() const;

  // --- Identity-token sign-in and the account ------------------------------------------
  Result<void, IdentityError> login_with_apple(std::string_view identity_token, std::string_view nonce) const;
  Result<void, IdentityError> login_with_google(std::string_view id_token,
                                                const std::optional<std::string>& nonce) const;
  Result<void, IdentityError> link_google_account(std::string_view id_token,
                                                  const std::optional<std::string>& nonce) const;
  // Deletes the account at the coordinator, then clears every stored value.
  Result<void, IdentityError> delete_account(const std::optional<Reauthentication>& reauth) const;

  // --- Web sign-in completion --------------------------------------------------------
  // Reads the callback of a web sign-in started in this process and exchanges
  // its code and `verifier` for tokens. A cancelled sign-in gives
  // IdentityError::SignInCancelled.
  Result<void, IdentityError> login_with_apple_web(std::string_view callback_url, std::string_view verifier) const;
  Result<void, IdentityError> login_with_google_web(std::string_view callback_url, std::string_view verifier) const;

  // --- Pairing ----------------------------------------------------------------------
  Result<PairTicket, IdentityError> pair_start(std::string_view device_name) const;
  // False while the ticket waits (202); true once tokens came and were stored.
  Result<bool, IdentityError> pair_poll(std::string_view pair_id) const;
  Result<PairApproved, IdentityError> pair_approve(std::string_view code) const;

  // --- Helpers for authenticated calls -----------------------------------------
  // Obtains the access token, then sends the request with it.
  Result<HttpReply, IdentityError> send_authorized(HttpMethod method, std::string_view path,
                                                   const nlohmann::json* body = nullptr) const;

 private:
  Result<std::string, IdentityError> refresh() const;
  Result<void, IdentityError> complete_web_sign_in(std::string_view callback_url, std::string_view verifier,
                                                   std::string_view exchange_path) const;
  Result<std::string, IdentityError> refresh_once() const;

  struct Shared;
  CoordinatorClient client_;
  std::shared_ptr<TokenStorage> storage_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace lumaphore::identity
