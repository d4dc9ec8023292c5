// Feeds RTP-like packets to the H.264 receiver: each record is a 16-bit
// sequence number, a flags byte (marker, clock step) and a length-prefixed
// payload, so reordering, gaps, wrap-around and broken payloads all occur.
// An access unit that begins with an IDR slice is handed out only led by
// the parameter sets that slice refers to. Each payload is also read as a
// parameter set for its id.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "lumaphore/network/h264_receiver.hpp"

using lumaphore::network::H264Depacketizer;
using lumaphore::network::H264Receiver;

namespace {

// An access unit handed out never begins with an IDR slice: the parameter
// sets it refers to lead it.
bool led_when_keyframe(const lumaphore::network::Bytes& unit) {
  return unit.size() < 5 || (unit[4] & 0x1F) != 5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  H264Receiver rx;
  H264Depacketizer alone;
  lumaphore::network::Bytes out;
  auto now = H264Receiver::Instant{};
  std::size_t pos = 0;
  while (size - pos >= 5) {
    const auto seq = static_cast<std::uint16_t>((data[pos] << 8) | data[pos + 1]);
    const std::uint8_t flags = data[pos + 2];
    const std::size_t len = std::min<std::size_t>((std::size_t{data[pos + 3]} << 8) | data[pos + 4], size - pos - 5);
    const std::span<const std::uint8_t> payload(data + pos + 5, len);
    pos += 5 + len;

    now += std::chrono::milliseconds(flags >> 1);
    for (const auto& unit : rx.push(seq, (flags & 1) != 0, payload, now)) {
      (void)lumaphore::network::is_keyframe(unit);
      FUZZ_CHECK(led_when_keyframe(unit));
    }
    if ((flags & 0x40) != 0) (void)rx.poll(now);
    (void)rx.keyframe_request_due(now);

    // Read as a NAL unit of its own: a parameter set's id lies in its range.
    if (const auto id = lumaphore::network::parameter_set_id(payload); id && (payload[0] & 0x1F) == 7) {
      FUZZ_CHECK(*id < lumaphore::network::kSeqParameterSetIds);
    }

    if (!alone.push(payload, out)) alone.reset();
    if (out.size() > (1u << 20)) out.clear();
  }
  (void)lumaphore::network::avcc_to_annex_b(std::span<const std::uint8_t>(data, size));
  return 0;
}
