// Whatever decodes as a HostEvent encodes to the size it announces and
// decodes back to the same value.
#include "fuzz_check.hpp"
#include "lumaphore/protocol/input.hpp"

using namespace lumaphore::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = decode_host_event(ByteView(data, size));
  if (!event.ok()) return 0;
  Bytes again = encode_host_event_payload(*event);
  FUZZ_CHECK(again.size() == encoded_size(*event));
  auto back = decode_host_event(ByteView(again));
  FUZZ_CHECK(back.ok() && *back == *event);
  return 0;
}
