// Frames: every decoder agrees with decode_frame_payload on the frame bounds,
// and whatever decodes re-frames (within the payload limit) to a frame that
// decodes to the same value.
#include "fuzz_check.hpp"
#include "lumaphore/network/wire.hpp"

using namespace lumaphore::network::wire;

namespace {

template <class T, class Decode, class Encode>
void check(ByteView in, Decode decode, Encode encode) {
  auto payload = decode_frame_payload(in);
  auto value = decode(in);
  if (!payload.ok()) {
    FUZZ_CHECK(!value.ok() && value.error() == payload.error());
    return;
  }
  FUZZ_CHECK(payload->data() == in.data() + kLengthPrefix);
  if (!value.ok()) {
    FUZZ_CHECK(value.error().template get_if<WireError::Decode>() != nullptr);
    return;
  }
  auto framed = encode(*value);
  if (!framed.ok()) {
    FUZZ_CHECK(framed.error().template get_if<WireError::TooLarge>() != nullptr);
    return;
  }
  auto back = decode(ByteView(*framed));
  FUZZ_CHECK(back.ok() && *back == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  check<lumaphore::protocol::InputEvent>(in, decode_input_event_frame, encode_input_event_frame);
  check<lumaphore::protocol::HostEvent>(in, decode_host_event_frame, encode_host_event_frame);
  check<lumaphore::protocol::ImeStateEvent>(in, decode_ime_state_event_frame, encode_ime_state_event_frame);
  return 0;
}
