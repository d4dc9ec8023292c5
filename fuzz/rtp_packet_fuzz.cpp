// RTP packets as the host's stream delivers them: every input is refused or
// read with its payload inside the packet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_check.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  auto packet = lumaphore::webrtc::parse_rtp(bytes);
  if (!packet) return 0;
  FUZZ_CHECK(size >= 12);
  FUZZ_CHECK(std::size_t{packet->payload_offset} + packet->payload_size <= size);
  FUZZ_CHECK(packet->payload_type < 128);
  const auto payload = packet->payload();
  FUZZ_CHECK(payload.data() == bytes->data() + packet->payload_offset);
  return 0;
}
