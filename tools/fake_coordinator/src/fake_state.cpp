#include "fake_state.hpp"

#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/uuid.hpp"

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

namespace {

std::string new_uuid() { return identity::Uuid::random().to_string(); }

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

FakeReply FakeState::register_device(const FakeRequest& r, const std::string& email) {
  nlohmann::json body = r.json();
  for (const char* field : {"display_name", "platform", "public_key", "role"}) {
    if (!body.is_object() || !body.contains(field) || !body[field].is_string()) {
      return FakeReply::text(400, std::string("missing ") + field);
    }
  }
  auto key = identity::base64_decode(body["public_key"].get<std::string>(), identity::Base64Alphabet::Standard,
                                     identity::Base64Padding::Required);
  if (!key.ok() || key.value().size() != 32) return FakeReply::text(400, "public_key must be 32 bytes");
  nlohmann::json record = {{"id", new_uuid()},
                           {"display_name", body["display_name"]},
                           {"platform", body["platform"]},
                           {"public_key", body["public_key"]},
                           {"role", body["role"]},
                           {"last_seen_at", nullptr},
                           {"online", true}};
  devices.push_back({email, record});
  return FakeReply::json(200, record);
}

FakeReply FakeState::list_devices(const std::string& email) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devices) {
    if (d.email == email) list.push_back(d.record);
  }
  return FakeReply::json(200, list);
}

FakeReply FakeState::delete_device(const FakeRequest& r, const std::string& email) {
  std::string id = r.path.substr(std::string_view("/devices/").size());
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    if (it->email == email && it->record["id"] == id) {
      devices.erase(it);
      return FakeReply::text(204, "");
    }
  }
  return FakeReply::text(404, "device not found");
}

FakeReply FakeState::create_session(const FakeRequest& r, const std::string& email) {
  nlohmann::json body = r.json();
  if (!body.is_object() || !body.contains("from_device_id") || !body.contains("to_device_id")) {
    return FakeReply::text(400, "missing device ids");
  }
  std::string id = new_uuid();
  sessions[id] = Session{email, body["to_device_id"].get<std::string>(), 0};
  return FakeReply::json(200, {{"request_id", id}, {"status", session_plan.create_status}});
}

FakeReply FakeState::poll_session(const FakeRequest& r, const std::string& email) {
  std::string id = r.path.substr(std::string_view("/sessions/").size());
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.email != email) return FakeReply::text(404, "no such request");
  Session& session = it->second;
  nlohmann::json reply = {{"status", "pending"}};
  if (!session_plan.polls.empty()) {
    reply = session_plan.polls[std::min(session.polls, session_plan.polls.size() - 1)];
  }
  ++session.polls;
  if (reply.is_object() && !reply.contains("to_device_id")) reply["to_device_id"] = session.to_device_id;
  return FakeReply::json(200, reply);
}

FakeReply FakeState::handle(const FakeRequest& r) {
  if (r.method == "POST" && r.path == "/auth/login") return login(r);
  if (r.method == "POST" && r.path == "/auth/refresh") return refresh(r);

  auto account = account_of(r);
  if (!account) return FakeReply::text(401, "unauthorized");
  if (r.method == "POST" && r.path == "/devices/register") return register_device(r, *account);
  if (r.method == "GET" && r.path == "/devices") return list_devices(*account);
  if (r.method == "DELETE" && starts_with(r.path, "/devices/")) return delete_device(r, *account);
  if (r.method == "POST" && r.path == "/sessions/request") return create_session(r, *account);
  if (r.method == "GET" && starts_with(r.path, "/sessions/")) return poll_session(r, *account);
  if (r.method == "GET" && r.path == "/turn/credentials") {
    if (!turn) return FakeReply::text(404, "no relay for this account");
    return FakeReply::json(200, *turn);
  }
  return FakeReply::text(404, "not found");
}

}  // namespace lumaphore::tools
