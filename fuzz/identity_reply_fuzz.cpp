// Coordinator replies: the strict JSON reader and every record decoder of the
// identity client, plus the access-token expiry test, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumaphore/identity/auth.hpp"
#include "lumaphore/identity/json_record.hpp"

using namespace lumaphore::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)jwt_access_expired(text, 1'700'000'000);
  auto parsed = parse_strict(text);
  if (!parsed.ok()) return 0;
  (void)decode_token_response(parsed.value());
  return 0;
}
