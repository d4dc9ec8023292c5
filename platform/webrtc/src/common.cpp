/*
 * Names connection states for display and takes RTP packets apart. The parser checks the
 * variable-length parts of a packet against its size before it reads or skips them, so a malformed
 * packet yields nullopt instead of a partial result. A parsed packet shares the input buffer and
 * refers to its payload by offset and size.
 */
#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::webrtc {

std::string_view to_string(PeerConnectionState s) noexcept {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  // Reached only by a value that matches none of the enumerators, such as one cast from an
  // integer.
  return "unspecified";
}

std::string_view to_string(IceConnectionState s) noexcept {
  switch (s) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  return "unspecified";
}

namespace {
constexpr std::size_t kRtpFixedHeader = 12;
}

std::optional<RtpPacket> parse_rtp(std::shared_ptr<const std::vector<std::uint8_t>> data) {
  if (!data) return std::nullopt;
  const auto& b = *data;
  const std::size_t size = b.size();
  if (size < kRtpFixedHeader || (b[0] >> 6) != 2) return std::nullopt;
  const bool padding = (b[0] & 0x20) != 0;
  const bool extension = (b[0] & 0x10) != 0;
  const std::size_t csrc_count = b[0] & 0x0F;
  std::size_t offset = kRtpFixedHeader + 4 * csrc_count;
  if (offset > size) return std::nullopt;
  if (extension) {
    if (offset + 4 > size) return std::nullopt;
    // The extension's length counts 32-bit words after its own four-byte header. With no CSRCs and
    // length bytes 00 02, the offset moves from 12 to 12 + 4 + 8 = 24.
    const std::size_t words = (std::size_t{b[offset + 2]} << 8) | b[offset + 3];
    offset += 4 + 4 * words;
    if (offset > size) return std::nullopt;
  }
  std::size_t end = size;
  if (padding) {
    const std::size_t pad = b[size - 1];
    // The last byte counts all padding bytes including itself, so zero is invalid. Padding may
    // fill everything after the header: size 44, offset 12 and pad 32 give a payload size of 0.
    if (pad == 0 || offset + pad > size) return std::nullopt;
    end -= pad;
  }
  RtpPacket p;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.sequence = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  p.timestamp = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
  p.ssrc = (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) | (std::uint32_t{b[10]} << 8) | b[11];
  p.payload_offset = static_cast<std::uint32_t>(offset);
  p.payload_size = static_cast<std::uint32_t>(end - offset);
  p.data = std::move(data);
  return p;
}

}  // namespace lumaphore::webrtc
