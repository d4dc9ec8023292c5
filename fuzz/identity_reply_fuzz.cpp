// Coordinator replies: the strict JSON reader and every record decoder of the
// identity client (pairing tickets included), the error-body text shown to
// the user, plus the access-token expiry test, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumaphore/identity/auth.hpp"
#include "lumaphore/identity/client.hpp"
#include "lumaphore/identity/json_record.hpp"
#include "lumaphore/identity/mac_sign_in.hpp"

using namespace lumaphore::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)jwt_access_expired(text, 1'700'000'000);
  (void)is_presence_ack(text);
  (void)Uuid::parse(text);
  (void)parse_rfc3339(text);
  (void)DeviceKeypair::from_stored(text);
  // An error reply's body, as the user is shown it.
  HttpReply reply;
  reply.status = 400;
  reply.body = std::string(text);
  const IdentityError error = api_error(reply);
  (void)error.to_string();
  (void)pair_poll_error_text(error);
  (void)pair_approve_error_text(error);
  auto parsed = parse_strict(text);
  if (!parsed.ok()) return 0;
  const auto& value = parsed.value();
  (void)decode_token_response(value);
  (void)decode_device_info(value);
  (void)decode_device_list(value);
  (void)decode_create_session(value);
  (void)decode_session_poll(value);
  (void)decode_turn_credentials(value);
  (void)decode_pair_ticket(value);
  (void)decode_pair_approved(value);
  return 0;
}
