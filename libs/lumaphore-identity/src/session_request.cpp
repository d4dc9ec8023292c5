/*
 * Asks a coordinator for a session with another device, waits until that request is settled, and
 * turns the outcome into connection data or an error. request_session posts the request and then
 * goes either straight to fetch_session_connect or through wait_for_session, which repeats that
 * fetch. Between these methods the session state travels as the wording of an IdentityError
 * message: wait_for_session and map_session_error both search that text, so the strings built here
 * must change together with those searches.
 */
#include "lumaphore/identity/session_request.hpp"

#include "lumaphore/identity/auth.hpp"
#include "log.hpp"

namespace lumaphore::identity {

namespace {

// The match is exact and case-sensitive, so "Approved" is an error like any other unlisted word,
// not a default status.
Result<SessionStatus, JsonError> read_status(const Record& r) {
  LUMAPHORE_TRY(std::string text, r.string("status"));
  if (text == "pending") return SessionStatus::Pending;
  if (text == "approved") return SessionStatus::Approved;
  if (text == "denied") return SessionStatus::Denied;
  if (text == "expired") return SessionStatus::Expired;
  return Err{JsonError{"field `status` is not a known session status"}};
}

Result<Uuid, JsonError> read_uuid(const Record& r, std::string_view field) {
  LUMAPHORE_TRY(std::string text, r.string(field));
  auto uuid = Uuid::parse(text);
  if (!uuid.ok()) return Err{JsonError{"field `" + std::string(field) + "` is not a UUID: " + uuid.error()}};
  return uuid.value();
}

}  // namespace

Result<CreateSessionResponse, JsonError> decode_create_session(const nlohmann::json& value) {
  LUMAPHORE_TRY(Record r, Record::read(value, {"request_id", "status"}, /*allow_array=*/true));
  CreateSessionResponse out;
  LUMAPHORE_TRY(out.request_id, read_uuid(r, "request_id"));
  LUMAPHORE_TRY(out.status, read_status(r));
  return out;
}

Result<SessionPollResponse, JsonError> decode_session_poll(const nlohmann::json& value) {
  LUMAPHORE_TRY(Record r, Record::read(value, {"to_device_id", "status", "control_addr", "media_addr", "session_key"},
                                       /*allow_array=*/true));
  SessionPollResponse out;
  LUMAPHORE_TRY(out.to_device_id, read_uuid(r, "to_device_id"));
  LUMAPHORE_TRY(out.status, read_status(r));
  LUMAPHORE_TRY(out.control_addr, r.optional_string("control_addr"));
  LUMAPHORE_TRY(out.media_addr, r.optional_string("media_addr"));
  LUMAPHORE_TRY(out.session_key, r.optional_string("session_key"));
  return out;
}

// Text that fails to parse, or whose top level is not an object, counts as no acknowledgement
// instead of an error. Further members are ignored: {"type":"ack","n":1} gives true, {"type":1}
// gives false.
bool is_presence_ack(std::string_view text) {
  auto parsed = parse_depth_bounded(text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const nlohmann::json& doc = *parsed;
  auto it = doc.find("type");
  return it != doc.end() && it->is_string() && it->get<std::string>() == "ack";
}

// Works on bytes, not characters, so a multi-byte UTF-8 character yields one escape per byte: "a
// b" becomes "a%20b" and "ü" (C3 BC) becomes "%C3%BC".
std::string urlencoding_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative, and without this cast c >> 4 would
    // index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ConnectDto map_connect(const SessionConnectInfo& info) {
  return ConnectDto{info.control_addr, info.media_addr, info.signaling_mode, info.peer_device_id.to_string(),
                    info.session_key};
}

// Only messages of kind SessionRequest are searched: "session request expired" contains "expired"
// and gives HostExpired. A message with none of the four phrases, such as "missing control_addr",
// falls through to the log line and Other.
SessionConnectFailure map_session_error(const IdentityError& error) {
  if (error.kind == IdentityError::Kind::SessionRequest) {
    const std::string& m = error.message;
    if (m.find("host denied") != std::string::npos) return SessionConnectFailure::HostDenied;
    if (m.find("expired") != std::string::npos) return SessionConnectFailure::HostExpired;
    if (m.find("timed out") != std::string::npos) return SessionConnectFailure::HostTimeout;
    if (m.find("local device not registered") != std::string::npos) return SessionConnectFailure::NotRegistered;
  }
  detail::module_logger("lumaphore_engine::api::identity")->warn("session connect error: {}", error);
  return SessionConnectFailure::Other;
}

// --- AuthSession: connect requests -------------------------------------------------

Result<SessionConnectInfo, IdentityError> AuthSession::request_session(const Uuid& to_device_id,
                                                                       std::chrono::milliseconds timeout) const {
  LUMAPHORE_TRY(std::string token, access_token());
  LUMAPHORE_TRY(std::optional<Uuid> self, local_device_id());
  if (!self) return Err{IdentityError::session_request("local device not registered")};
  nlohmann::json body = {{"from_device_id", self->to_string()}, {"to_device_id", to_device_id.to_string()}};
  auto sent = client_.send(HttpMethod::Post, "/sessions/request", token, &body);
  // Wiped before the send result is unpacked, because LUMAPHORE_TRY leaves the function when the
  // send failed.
  secure_wipe(token.data(), token.size());
  LUMAPHORE_TRY(HttpReply reply, std::move(sent));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto created = decode_create_session(json);
  if (!created.ok()) return Err{decode_error(created.error().message)};
  // A request approved in the reply needs no waiting, so timeout plays no part here. Any other
  // status, denied included, is left to the fetches of wait_for_session.
  if (created.value().status == SessionStatus::Approved) return fetch_session_connect(created.value().request_id);
  return wait_for_session(created.value().request_id, timeout);
}

Result<SessionConnectInfo, IdentityError> AuthSession::wait_for_session(const Uuid& request_id,
                                                                        std::chrono::milliseconds timeout) const {
  const auto start = clock_->steady_now();
  for (;;) {
    // Checked before each fetch, so a zero timeout fails without any poll, while a fetch or sleep
    // already begun may run past the limit.
    if (clock_->steady_now() - start >= timeout) {
      return Err{IdentityError::session_request("timed out waiting for host approval")};
    }
    auto result = fetch_session_connect(request_id);
    if (result.ok()) return result;
    const IdentityError& error = result.error();
    // Only the pending error keeps the loop going. A failed HTTP call, a decode error, a denial or
    // an expiry ends the wait at once, without another try.
    if (error.kind != IdentityError::Kind::SessionRequest || error.message.find("pending") == std::string::npos) {
      return result;
    }
    clock_->sleep_for(kSessionPollInterval);
  }
}

Result<SessionConnectInfo, IdentityError> AuthSession::fetch_session_connect(const Uuid& request_id) const {
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Get, "/sessions/" + request_id.to_string()));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto poll = decode_session_poll(json);
  if (!poll.ok()) return Err{decode_error(poll.error().message)};
  SessionPollResponse& p = poll.value();
  switch (p.status) {
    case SessionStatus::Pending: return Err{IdentityError::session_request("session still pending")};
    case SessionStatus::Denied: return Err{IdentityError::session_request("host denied session")};
    case SessionStatus::Expired: return Err{IdentityError::session_request("session request expired")};
    case SessionStatus::Approved: break;
  }
  if (!p.control_addr) return Err{IdentityError::session_request("missing control_addr")};
  SessionConnectInfo info;
  info.control_addr = std::move(*p.control_addr);
  // The presence of a media address alone selects direct LAN signaling; an approval without one
  // goes through the cloud.
  info.signaling_mode = p.media_addr ? SignalingMode::LanDirect : SignalingMode::Cloud;
  info.media_addr = std::move(p.media_addr);
  info.session_key = std::move(p.session_key);
  info.peer_device_id = p.to_device_id;
  return info;
}

}  // namespace lumaphore::identity
