#include "fake_state.hpp"

#include "lumaphore/identity/crypto.hpp"

namespace lumaphore::tools {

using identity::as_bytes;
using identity::base64url_nopad;

int64_t FakeState::now() const {
  if (fixed_now) return *fixed_now;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FakeState::jwt(int64_t exp, const std::string& subject, uint64_t nonce) {
  nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  nlohmann::json payload = {{"sub", subject}, {"exp", exp}, {"jti", nonce}};
  return base64url_nopad(as_bytes(header.dump())) + "." + base64url_nopad(as_bytes(payload.dump())) +
         ".fake";
}

std::pair<std::string, std::string> FakeState::issue(const std::string& email) {
  ++counter;
  std::string access = jwt(now() + access_ttl, email, counter);
  std::string refresh = "rt-" + std::to_string(counter) + "-" + email;
  access_tokens[access] = email;
  refresh_tokens[refresh] = email;
  return {access, refresh};
}

nlohmann::json FakeState::token_reply(const std::string& email, std::optional<std::string> reply_email) {
  auto [access, refresh] = issue(email);
  nlohmann::json reply = {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", access_ttl}};
  if (reply_email) reply["email"] = *reply_email;
  return reply;
}

std::optional<std::string> FakeState::account_of(const FakeRequest& r) const {
  auto token = r.bearer();
  if (!token) return std::nullopt;
  auto it = access_tokens.find(*token);
  if (it == access_tokens.end()) return std::nullopt;
  return it->second;
}

FakeReply FakeState::login(const FakeRequest& r) {
  nlohmann::json body = r.json();
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
    return FakeReply::text(400, "missing email");
  }
  std::string email = body["email"].get<std::string>();
  return FakeReply::json(200, token_reply(email, email));
}

FakeReply FakeState::refresh(const FakeRequest& r) {
  nlohmann::json body = r.json();
  if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string()) {
    return FakeReply::text(400, "missing refresh_token");
  }
  auto it = refresh_tokens.find(body["refresh_token"].get<std::string>());
  if (it == refresh_tokens.end()) return FakeReply::text(401, "invalid refresh token");
  std::string email = it->second;
  refresh_tokens.erase(it);  // refresh tokens rotate
  return FakeReply::json(200, token_reply(email, email));
}

FakeReply FakeState::handle(const FakeRequest& r) {
  if (r.method == "POST" && r.path == "/auth/login") return login(r);
  if (r.method == "POST" && r.path == "/auth/refresh") return refresh(r);
  return FakeReply::text(404, "not found");
}

}  // namespace lumaphore::tools
