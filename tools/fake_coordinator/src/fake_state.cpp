/*
 * Keeps the coordinator's accounts in memory and answers its routes. handle() tries the sign-in
 * routes first, which need no token; for the rest account_of turns the bearer token into an
 * account e-mail that the route works on. The ways to sign in end in token_reply, whose issue()
 * records the new pair so that later requests are recognised. One counter numbers tokens, web
 * codes and pairing codes. Nothing here locks, so callers must serialise access, as
 * FakeCoordinator does with its mutex.
 */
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

// Builds header.payload.signature, with fixed text in place of the signature, so a client can
// decode "exp" as in a real JWT. The nonce goes in as "jti": without it two tokens issued to one
// account in the same second would be the same text and share one map entry.
std::string FakeState::jwt(int64_t exp, const std::string& subject, uint64_t nonce) {
  nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  nlohmann::json payload = {{"sub", subject}, {"exp", exp}, {"jti", nonce}};
  return base64url_nopad(as_bytes(header.dump())) + "." + base64url_nopad(as_bytes(payload.dump())) +
         ".fake";
}

// Adds a pair and leaves the account's earlier tokens valid. With counter at 4, now() at 1000 and
// access_ttl at 3600, the access token gets jti 5 and exp 4600, and the refresh token starts with
// "rt-5-".
std::pair<std::string, std::string> FakeState::issue(const std::string& email) {
  ++counter;
  std::string access = jwt(now() + access_ttl, email, counter);
  std::string refresh = "rt-" + std::to_string(counter) + "-" + email;
  access_tokens[access] = email;
  refresh_tokens[refresh] = email;
  return {access, refresh};
}

// Without reply_email the reply has no "email" field at all, which is how the Apple route answers.
nlohmann::json FakeState::token_reply(const std::string& email, std::optional<std::string> reply_email) {
  auto [access, refresh] = issue(email);
  nlohmann::json reply = {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", access_ttl}};
  if (reply_email) reply["email"] = *reply_email;
  return reply;
}

// A token is known by its exact text in access_tokens; its "exp" is not compared with now() here.
// The e-mail is returned as a copy, so it outlives the map entry.
std::optional<std::string> FakeState::account_of(const FakeRequest& r) const {
  auto token = r.bearer();
  if (!token) return std::nullopt;
  auto it = access_tokens.find(*token);
  if (it == access_tokens.end()) return std::nullopt;
  return it->second;
}

FakeReply FakeState::login(const FakeRequest& r) {
  nlohmann::json body = r.json();
  // is_object() has to come first: indexing a JSON value of another type by key throws.
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
    return FakeReply::text(400, "missing email");
  }
  std::string email = account_for(body["email"].get<std::string>());
  return FakeReply::json(200, token_reply(email, email));
}

FakeReply FakeState::refresh(const FakeRequest& r) {
  nlohmann::json body = r.json();
  if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string()) {
    return FakeReply::text(400, "missing refresh_token");
  }
  auto it = refresh_tokens.find(body["refresh_token"].get<std::string>());
  if (it == refresh_tokens.end()) return FakeReply::text(401, "invalid refresh token");
  // Copied before the erase, which destroys the entry that holds it.
  std::string email = it->second;
  // Sending the same token a second time therefore gets 401. The access token issued with it keeps
  // working.
  refresh_tokens.erase(it);  // refresh tokens rotate
  return FakeReply::json(200, token_reply(email, email));
}

namespace {

std::string new_uuid() { return identity::random_uuid().to_string(); }

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string form_decode(std::string_view text);
std::map<std::string, std::string> query_of(std::string_view url);

}  // namespace

FakeReply FakeState::register_device(const FakeRequest& r, const std::string& email) {
  nlohmann::json body = r.json();
  for (const char* field : {"display_name", "platform", "public_key", "role"}) {
    // The object check sits inside the loop, so a body that is not JSON is answered with "missing
    // display_name", the first field.
    if (!body.is_object() || !body.contains(field) || !body[field].is_string()) {
      return FakeReply::text(400, std::string("missing ") + field);
    }
  }
  auto key = identity::base64_decode(body["public_key"].get<std::string>(), identity::Base64Alphabet::Standard,
                                     identity::Base64Padding::Required);
  // An ed25519 public key is 32 bytes, 44 characters in padded base64. Checking here means
  // verify_device_signature can decode the key of a registered device later.
  if (!key.ok() || key.value().size() != 32) return FakeReply::text(400, "public_key must be 32 bytes");
  nlohmann::json record = {{"id", new_uuid()},
                           {"display_name", body["display_name"]},
                           {"platform", body["platform"]},
                           {"public_key", body["public_key"]},
                           {"role", body["role"]},
                           {"last_seen_at", nullptr},
                           {"online", true}};
  // There is no check for duplicates: registering the same key again adds a second device with its
  // own id.
  devices.push_back({email, record});
  return FakeReply::json(200, record);
}

FakeReply FakeState::list_devices(const std::string& email) {
  // Made an array explicitly, because a default JSON value is null and an account without devices
  // must get [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devices) {
    if (d.email == email) list.push_back(d.record);
  }
  return FakeReply::json(200, list);
}

// handle() has checked the "/devices/" prefix, so substr stays in range and "/devices/abc" gives
// "abc". A device of another account gets the same 404 as an unknown one.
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
  if (!body["from_device_id"].is_string() || !body["to_device_id"].is_string()) {
    return FakeReply::text(400, "device ids must be texts");
  }
  std::string id = new_uuid();
  std::optional<nlohmann::json> grant;
  // Asked once, here, and the answer is kept with the session, so replacing the callback later
  // leaves this request as it is. The session is stored afterwards.
  if (session_grants) {
    grant = session_grants(body["from_device_id"].get<std::string>(), body["to_device_id"].get<std::string>());
  }
  sessions[id] = Session{email, body["to_device_id"].get<std::string>(), 0, std::move(grant)};
  // The status comes from the plan even when a grant was given; the grant shows from the first
  // poll on.
  return FakeReply::json(200, {{"request_id", id}, {"status", session_plan.create_status}});
}

FakeReply FakeState::poll_session(const FakeRequest& r, const std::string& email) {
  std::string id = r.path.substr(std::string_view("/sessions/").size());
  auto it = sessions.find(id);
  // The request id alone is not enough: another account's request looks as if it did not exist.
  if (it == sessions.end() || it->second.email != email) return FakeReply::text(404, "no such request");
  Session& session = it->second;
  // Stays the answer on every poll while there is neither a grant nor a planned body.
  nlohmann::json reply = {{"status", "pending"}};
  if (session.grant) {
    reply = *session.grant;
  } else if (!session_plan.polls.empty()) {
    // The index stops at the last body: with three bodies the polls read 0, 1, 2, 2 and so on. The
    // empty() check above is needed because size() - 1 would wrap around for an empty list.
    reply = session_plan.polls[std::min(session.polls, session_plan.polls.size() - 1)];
  }
  ++session.polls;
  // reply is a copy, so the filled-in host id does not stick to the plan, which may serve requests
  // for other hosts.
  if (reply.is_object() && !reply.contains("to_device_id")) reply["to_device_id"] = session.to_device_id;
  return FakeReply::json(200, reply);
}


namespace {

// Undoes form encoding: "a%20b+c" becomes "a b c". A "%" with fewer than two characters after it
// is kept as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" inside a value does not end it. A
// fragment is cut off first. For a repeated name the first value stays, since emplace does not
// overwrite.
std::map<std::string, std::string> query_of(std::string_view url) {
  std::map<std::string, std::string> out;
  size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = piece.find('=');
    // A piece without "=" becomes a name with an empty value: there substr(0, npos) is the whole
    // piece.
    out.emplace(form_decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

}  // namespace

// Searches for the start path anywhere in the text, so it takes both the full URL that tests pass
// and the bare request target that handle() passes.
std::string FakeState::browse(const std::string& start_url, const std::string& email) {
  std::string provider = start_url.find("/auth/apple/web/start") != std::string::npos    ? "apple"
                         : start_url.find("/auth/google/web/start") != std::string::npos ? "google"
                                                                                           : "";
  if (provider.empty()) return "error: not a start URL";
  auto query = query_of(start_url);
  if (!query.count("redirect_uri") || !query.count("code_challenge")) return "error: incomplete start URL";
  std::string code = "code-" + std::to_string(++counter);
  // The code is tied to the challenge, the provider and the account; web_exchange checks the first
  // two and signs in the third.
  web_codes[code] = WebCode{query["code_challenge"], provider, account_for(email)};
  // query_of has already decoded redirect_uri, so this is a URL that can be followed as it stands.
  return query["redirect_uri"] + "?code=" + code;
}

// The second half of a PKCE sign-in: the base64url SHA-256 of the verifier must equal the
// challenge given at the start. A wrong provider or verifier leaves the code in place, so the
// right client can still use it.
FakeReply FakeState::web_exchange(const FakeRequest& r, const std::string& provider) {
  nlohmann::json body = r.json();
  if (!body.is_object() || !body.contains("code") || !body.contains("code_verifier") || !body["code"].is_string() ||
      !body["code_verifier"].is_string()) {
    return FakeReply::text(400, "invalid_request");
  }
  auto it = web_codes.find(body["code"].get<std::string>());
  if (it == web_codes.end() || it->second.provider != provider) return FakeReply::text(400, "invalid_grant");
  std::string verifier = body["code_verifier"].get<std::string>();
  std::string challenge = base64url_nopad(identity::sha256(as_bytes(verifier)));
  if (challenge != it->second.challenge) return FakeReply::text(400, "invalid_grant");
  std::string email = it->second.email;
  // A code works once; email was copied out above because this destroys the entry.
  web_codes.erase(it);
  return FakeReply::json(200, token_reply(email, email));
}

FakeReply FakeState::pair_start(const FakeRequest& r) {
  nlohmann::json body = r.json();
  if (!body.is_object() || !body.contains("device_name") || !body["device_name"].is_string()) {
    return FakeReply::text(400, "missing device_name");
  }
  std::string id = new_uuid();
  // Always six digits: the remainder is 0 to 899999, so the code lies between 100000 and 999999.
  // Count 1 gives 107919, count 2 gives 115838, and count 114 wraps round to 102766. 7919 shares
  // no factor with 900000, so codes repeat only after 900000 counts.
  std::string code = std::to_string(100000 + (++counter * 7919) % 900000);
  pairings[id] = Pairing{code, body["device_name"].get<std::string>(), std::nullopt, false,
                         std::chrono::steady_clock::now()};
  // The 600 seconds are only told to the client; pair_poll looks at the expired flag, not at the
  // time passed.
  return FakeReply::json(200, {{"pair_id", id}, {"code", code}, {"expires_in", 600}});
}

FakeReply FakeState::pair_poll(const FakeRequest& r) {
  nlohmann::json body = r.json();
  if (!body.is_object() || !body.contains("pair_id") || !body["pair_id"].is_string()) {
    return FakeReply::text(400, "missing pair_id");
  }
  auto it = pairings.find(body["pair_id"].get<std::string>());
  if (it == pairings.end() || it->second.expired) return FakeReply::text(404, "unknown or expired pairing");
  // Automatic approval is worked out when the client polls, without a timer, and needs both the
  // single account and the delay to be set. An approval already given by a device is kept.
  if (!it->second.approved_by && single_account && pairing_approves_after &&
      std::chrono::steady_clock::now() - it->second.started >= *pairing_approves_after) {
    it->second.approved_by = *single_account;
  }
  if (!it->second.approved_by) return FakeReply::json(202, {{"status", "pending"}});
  std::string email = *it->second.approved_by;
  // The ticket is spent once tokens are handed out, so polling again gets 404. The e-mail is
  // copied first because it lives in the ticket.
  pairings.erase(it);
  return FakeReply::json(200, token_reply(email, email));
}

FakeReply FakeState::pair_approve(const FakeRequest& r, const std::string& email) {
  // Counts wrong codes per approving account: after five, the sixth try gets 429 even with the
  // right code. A successful approval does not lower the count.
  if (failed_approvals[email] >= 5) return FakeReply::text(429, "slow down");
  nlohmann::json body = r.json();
  std::string code = body.is_object() && body.contains("code") && body["code"].is_string()
                         ? body["code"].get<std::string>() : "";
  for (auto& [id, pairing] : pairings) {
    // An approved ticket no longer matches, so a second device entering the same code gets 404 and
    // a counted failure.
    if (pairing.code == code && !pairing.expired && !pairing.approved_by) {
      pairing.approved_by = email;
      return FakeReply::json(200, {{"device_name", pairing.device_name}});
    }
  }
  ++failed_approvals[email];
  return FakeReply::text(404, "code not found");
}

FakeReply FakeState::handle(const FakeRequest& r) {
  if (r.method == "POST" && r.path == "/auth/login") return login(r);
  if (r.method == "POST" && r.path == "/auth/refresh") return refresh(r);
  if (r.method == "POST" && (r.path == "/auth/apple" || r.path == "/auth/google")) {
    nlohmann::json body = r.json();
    // The two providers name the token field differently.
    const char* token_key = r.path == "/auth/apple" ? "identity_token" : "id_token";
    if (!body.is_object() || !body.contains(token_key) || !body[token_key].is_string() || !body.contains("nonce")) {
      return FakeReply::text(400, "invalid request");
    }
    // This one text lets a test provoke a refusal. Any other token signs in a fixed account; its
    // content is not examined, and the nonce only has to be present.
    if (body[token_key] == "invalid") return FakeReply::text(401, "invalid identity token");
    if (r.path == "/auth/apple") return FakeReply::json(200, token_reply(account_for("apple-user@example.com"), std::nullopt));
    const std::string google = account_for("google-user@example.com");
    return FakeReply::json(200, token_reply(google, google));
  }
  if (r.method == "GET" && (r.path == "/auth/apple/web/start" || r.path == "/auth/google/web/start")) {
    // Signs in at once, with no page in between, and redirects to the client with the code.
    std::string location = browse(r.target, "web-user@example.com");
    return FakeReply{302, "", "text/plain", {{"Location", location}}};
  }
  if (r.method == "POST" && r.path == "/auth/apple/web/exchange") return web_exchange(r, "apple");
  if (r.method == "POST" && r.path == "/auth/google/web/exchange") return web_exchange(r, "google");
  if (r.method == "POST" && r.path == "/auth/pair/start") return pair_start(r);
  if (r.method == "POST" && r.path == "/auth/pair/poll") return pair_poll(r);

  // Every route below needs an account, so an unknown path without a valid token gets 401 and not
  // 404.
  auto account = account_of(r);
  if (!account) return FakeReply::text(401, "unauthorized");
  if (r.method == "POST" && r.path == "/devices/register") return register_device(r, *account);
  if (r.method == "GET" && r.path == "/devices") return list_devices(*account);
  if (r.method == "DELETE" && starts_with(r.path, "/devices/")) return delete_device(r, *account);
  if (r.method == "POST" && r.path == "/sessions/request") return create_session(r, *account);
  if (r.method == "GET" && starts_with(r.path, "/sessions/")) return poll_session(r, *account);
  if (r.method == "POST" && r.path == "/auth/pair/approve") return pair_approve(r, *account);
  if (r.method == "POST" && r.path == "/auth/link/google") return FakeReply::json(200, {{"linked", true}});
  if (r.method == "POST" && r.path == "/account/delete") {
    // account is a copy of the e-mail, so it stays valid while the token entries it came from are
    // erased. The token that made this request is gone too: its next use gets 401.
    deleted.push_back(*account);
    std::erase_if(devices, [&](const Device& d) { return d.email == *account; });
    std::erase_if(access_tokens, [&](const auto& kv) { return kv.second == *account; });
    std::erase_if(refresh_tokens, [&](const auto& kv) { return kv.second == *account; });
    return FakeReply::text(204, "");
  }
  if (r.method == "GET" && r.path == "/turn/credentials") {
    if (!turn) return FakeReply::text(404, "no relay for this account");
    return FakeReply::json(200, *turn);
  }
  return FakeReply::text(404, "not found");
}

}  // namespace lumaphore::tools
