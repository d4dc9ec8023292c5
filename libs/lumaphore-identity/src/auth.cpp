/*
 * Keeps a user logged in to the coordinator. Login and the other token requests decode a reply
 * into tokens and write them to the storage; later calls read them back from there, so the session
 * object holds no token itself. An authorized request asks access_token() for a token, which uses
 * the stored one while its "exp" claim is far enough ahead and otherwise goes through refresh().
 * Copies of a session share one refresh state, so that concurrent callers wait for a single
 * refresh and get its outcome.
 */
#include "lumaphore/identity/auth.hpp"
#include "lumaphore/base/text.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>

#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/json_record.hpp"
#include "auth_shared.hpp"
#include "text.hpp"

namespace lumaphore::identity {


Result<TokenResponse, JsonError> decode_token_response(const nlohmann::json& value) {
  LUMAPHORE_TRY(Record r, Record::read(value, {"access_token", "refresh_token", "expires_in", "email"}));
  TokenResponse out;
  LUMAPHORE_TRY(out.access_token, r.string("access_token"));
  LUMAPHORE_TRY(out.refresh_token, r.string("refresh_token"));
  LUMAPHORE_TRY(out.expires_in, r.u64("expires_in"));
  LUMAPHORE_TRY(out.email, r.optional_string("email"));
  return out;
}

// Whatever cannot be read as an expiry counts as passed: bad JSON, no object, no "exp", or a value
// that is not an integer. The cost of a wrong true is one refresh, while a wrong false would send
// a token with an unknown lifetime.
bool jwt_exp_passed(std::span<const uint8_t> payload, int64_t now_unix) {
  auto parsed = parse_depth_bounded(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!parsed.ok() || !parsed->is_object()) return true;
  const nlohmann::json& doc = *parsed;
  auto it = doc.find("exp");
  if (it == doc.end()) return true;
  int64_t exp = 0;
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // non-negative integers as unsigned, so this branch takes the negative ones.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    exp = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return true;
    exp = static_cast<int64_t>(u);
  } else {
    return true;  // not a number, or a number with a fraction or exponent
  }
  // The 128-bit arithmetic keeps the subtraction from overflowing when "exp" lies near the lowest
  // int64_t. The margin makes a token count as expired shortly before its real end.
  return static_cast<__int128>(now_unix) >=
         static_cast<__int128>(exp) - kAccessTokenExpiryMarginSecs;
}

// Reads the middle part of the token: "a.b.c" gives "b", and "a.b" gives "b" too, because a
// missing second dot takes the whole rest. The signature is not checked; the answer only decides
// whether to refresh.
bool jwt_access_expired(std::string_view token, int64_t now_unix) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return true;
  std::string_view rest = token.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  // JWT parts normally come without "=", so that form is tried first and the padded one second.
  auto decoded = base64_decode(payload, Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
  if (!decoded.ok()) {
    decoded = base64_decode(payload, Base64Alphabet::UrlSafe, Base64Padding::Required);
    if (!decoded.ok()) return true;
  }
  return jwt_exp_passed(decoded.value(), now_unix);
}

AuthSession::AuthSession(CoordinatorClient client, std::shared_ptr<TokenStorage> storage,
                         std::shared_ptr<Clock> clock)
    : client_(std::move(client)),
      storage_(std::move(storage)),
      clock_(std::move(clock)),
      shared_(std::make_shared<Shared>()) {}

AuthSession::AuthSession(std::string_view base, std::shared_ptr<TokenStorage> storage)
    : AuthSession(CoordinatorClient(base), std::move(storage)) {}

// A missing token and an expired one take the same way, through refresh(). A storage error is
// returned and starts no refresh.
Result<std::string, IdentityError> AuthSession::access_token() const {
  LUMAPHORE_TRY(std::optional<std::string> stored, storage_->get(keys::kAccessToken));
  if (stored && !jwt_access_expired(*stored, clock_->unix_seconds())) return std::move(*stored);
  return refresh();
}

Result<std::string, IdentityError> AuthSession::refresh() const {
  std::unique_lock lock(shared_->refresh_mutex);
  if (shared_->refresh_in_flight) {
    // Another caller is refreshing: its outcome is ours.
    uint64_t generation = shared_->refresh_generation;
    // Waiting for the generation to change, not for the in-flight flag, still wakes this caller
    // when another refresh starts before it gets the lock back. Joined at generation 4, it goes on
    // at 5 or later, and last_refresh is then set.
    shared_->refresh_done.wait(lock, [&] { return shared_->refresh_generation != generation; });
    return *shared_->last_refresh;
  }
  shared_->refresh_in_flight = true;
  // The lock is not held during the network request, so other callers can reach the wait above.
  lock.unlock();
  Result<std::string, IdentityError> outcome = refresh_once();
  lock.lock();
  // Outcome, flag and generation change under one lock, so a woken caller sees them together.
  // Failures are shared as well: the waiters get the same error and do not retry.
  shared_->last_refresh = outcome;
  shared_->refresh_in_flight = false;
  ++shared_->refresh_generation;
  shared_->refresh_done.notify_all();
  return outcome;
}

Result<std::string, IdentityError> AuthSession::refresh_once() const {
  LUMAPHORE_TRY(std::optional<std::string> refresh_token, storage_->get(keys::kRefreshToken));
  if (!refresh_token) return Err{IdentityError::not_logged_in()};
  nlohmann::json body = {{"refresh_token", *refresh_token}};
  secure_wipe(refresh_token->data(), refresh_token->size());
  LUMAPHORE_TRY(HttpReply reply, client_.send(HttpMethod::Post, "/auth/refresh", std::nullopt, &body));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto tokens = decode_token_response(json);
  if (!tokens.ok()) return Err{decode_error(tokens.error().message)};
  // The refresh keeps the e-mail already stored and ignores the one in the reply.
  LUMAPHORE_TRY(std::optional<std::string> email, storage_->get(keys::kEmail));
  LUMAPHORE_TRY_VOID(persist_tokens(tokens.value(), email.value_or(""), client_.base()));
  return std::move(tokens.value().access_token);
}

Result<TokenResponse, IdentityError> AuthSession::token_request(std::string_view path,
                                                                const nlohmann::json& body) const {
  LUMAPHORE_TRY(HttpReply reply, client_.send(HttpMethod::Post, path, std::nullopt, &body));
  return accept_tokens(reply);
}

Result<TokenResponse, IdentityError> AuthSession::accept_tokens(const HttpReply& reply) const {
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto tokens = decode_token_response(json);
  if (!tokens.ok()) return Err{decode_error(tokens.error().message)};
  LUMAPHORE_TRY_VOID(persist_tokens(tokens.value(), tokens.value().email.value_or(""), client_.base()));
  return std::move(tokens).value();
}

// Writes in a fixed order and returns at the first failure, so keys written before it keep their
// new values. The coordinator URL is stored along with the tokens it issued.
Result<void, IdentityError> AuthSession::persist_tokens(const TokenResponse& tokens,
                                                        std::string_view email,
                                                        std::string_view coordinator_url) const {
  LUMAPHORE_TRY_VOID(storage_->set(keys::kAccessToken, tokens.access_token));
  LUMAPHORE_TRY_VOID(storage_->set(keys::kRefreshToken, tokens.refresh_token));
  LUMAPHORE_TRY_VOID(storage_->set(keys::kEmail, trim_unicode_space(email)));
  LUMAPHORE_TRY_VOID(storage_->set(keys::kCoordinatorUrl, coordinator_url));
  return {};
}

// A storage error also reads as logged out. The refresh token need only exist; the coordinator is
// not asked whether it still accepts it.
bool AuthSession::is_logged_in() const {
  auto r = storage_->get(keys::kRefreshToken);
  return r.ok() && r.value().has_value();
}

Result<std::optional<std::string>, IdentityError> AuthSession::stored_email() const {
  return storage_->get(keys::kEmail);
}

Result<std::string, IdentityError> AuthSession::coordinator_url() const {
  LUMAPHORE_TRY(std::optional<std::string> url, storage_->get(keys::kCoordinatorUrl));
  if (!url) return Err{IdentityError::not_logged_in()};
  return std::move(*url);
}

// The coordinator gets the e-mail trimmed and in lower case, while the storage keeps it trimmed
// but in the case the user typed.
Result<void, IdentityError> AuthSession::login(std::string_view email) const {
  nlohmann::json body = {{"email", detail::to_lower_unicode(trim_unicode_space(email))}};
  LUMAPHORE_TRY(HttpReply reply, client_.send(HttpMethod::Post, "/auth/login", std::nullopt, &body));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto tokens = decode_token_response(json);
  if (!tokens.ok()) return Err{decode_error(tokens.error().message)};
  return persist_tokens(tokens.value(), email, client_.base());
}

// Clears the local storage only; no request goes to the coordinator.
Result<void, IdentityError> AuthSession::logout() const { return storage_->clear_all(); }

// May make two requests, a refresh and then the call itself. The reply is handed back whatever its
// status; a 401 does not trigger another refresh here.
Result<HttpReply, IdentityError> AuthSession::send_authorized(HttpMethod method,
                                                              std::string_view path,
                                                              const nlohmann::json* body) const {
  LUMAPHORE_TRY(std::string token, access_token());
  auto reply = client_.send(method, path, token, body);
  secure_wipe(token.data(), token.size());
  return reply;
}

}  // namespace lumaphore::identity
