// Whatever decodes as a bare ImeStateEvent decodes back to the same value.
#include "fuzz_check.hpp"
#include "lumaphore/protocol/ime.hpp"

using namespace lumaphore::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = decode_ime_state_event(ByteView(data, size));
  if (!state.ok()) return 0;
  Bytes again = encode_ime_state_event(*state);
  auto back = decode_ime_state_event(ByteView(again));
  FUZZ_CHECK(back.ok() && *back == *state);
  return 0;
}
