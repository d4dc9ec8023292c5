/*
 * Fetches TURN relay credentials with the session's authorization and decodes them.
 * turn_credentials sends the request and decode_turn_credentials checks the JSON, whose JsonError
 * becomes an IdentityError on the way out.
 */
#include "lumaphore/identity/turn.hpp"

#include "lumaphore/identity/auth.hpp"

namespace lumaphore::identity {

Result<TurnCredentials, JsonError> decode_turn_credentials(const nlohmann::json& value) {
  LUMAPHORE_TRY(Record r, Record::read(value, {"urls", "username", "credential", "ttl_secs", "max_bitrate_kbps"}));
  // The count is checked before string_array reads the list, so an oversized one is refused early.
  // A missing or non-array urls passes this test and is left to string_array.
  if (const nlohmann::json* urls = r.member("urls"); urls != nullptr && urls->is_array() &&
                                                     urls->size() > kMaxTurnUrls) {
    return Err{JsonError{"too many TURN URLs"}};
  }
  TurnCredentials out;
  LUMAPHORE_TRY(out.urls, r.string_array("urls"));
  LUMAPHORE_TRY(out.username, r.string("username"));
  LUMAPHORE_TRY(out.credential, r.string("credential"));
  LUMAPHORE_TRY(out.ttl_secs, r.u64("ttl_secs"));
  LUMAPHORE_TRY(out.max_bitrate_kbps, r.optional_u32("max_bitrate_kbps"));
  return out;
}

Result<std::optional<TurnCredentials>, IdentityError> AuthSession::turn_credentials() const {
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Get, "/turn/credentials"));
  // 404 means that no credentials are on offer: success with an empty optional, decided before
  // expect_json sees the reply.
  if (reply.status == 404) return std::optional<TurnCredentials>{};
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto credentials = decode_turn_credentials(json);
  if (!credentials.ok()) return Err{decode_error(credentials.error().message)};
  return std::optional<TurnCredentials>(std::move(credentials).value());
}

}  // namespace lumaphore::identity
