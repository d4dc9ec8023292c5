#pragma once

// Audio packets of the "audio" data channel and the 4-bit stereo IMA ADPCM
// form the host may send them in.
//
// One data-channel message holds exactly one compact-encoded AudioPacket (no
// frame length prefix). Format Pcm carries signed 16-bit little-endian
// stereo samples, left then right; format ImaAdpcmStereo carries one packet
// laid out as
//
//   offset 0  i16 LE  left predictor      offset 3  i16 LE  right predictor
//   offset 2  u8      left step index     offset 5  u8      right step index
//   offset 6  n bytes one per stereo frame: high nibble left, low nibble right
//
// The header holds the channel states before the first code (a step index
// above 88 counts as 88); it is not itself a sample. 6 + n bytes decode to n
// stereo frames, 4n bytes of PCM.

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::protocol {

enum class AudioFormat : std::uint8_t {
  Pcm = 0,             // s16le stereo, interleaved
  Reserved1 = 1,       // not played by the viewer
  Reserved2 = 2,       // not played by the viewer
  Reserved3 = 3,       // not played by the viewer
  ImaAdpcmStereo = 4,  // one stereo ADPCM packet (see above)
};
inline constexpr std::uint32_t kAudioFormatCount = 5;

// Field order is the wire order. `first`, `second`, `third`, `fourth` and
// `sixth` are the host's own bookkeeping; the viewer never reads them.
struct AudioPacket {
  std::uint32_t first = 0;
  std::uint64_t second = 0;
  std::uint32_t third = 0;
  std::uint8_t fourth = 0;
  AudioFormat format = AudioFormat::Pcm;
  std::uint16_t sixth = 0;
  Bytes data;

  bool operator==(const AudioPacket&) const = default;
};

// Decodes one packet from the front of the input; trailing bytes are ignored.
// The data length is checked against the bytes that are left before anything
// is allocated, so the message's own size bounds every allocation.
DecodeResult<AudioPacket> decode_audio_packet(Reader& r);
DecodeResult<AudioPacket> decode_audio_packet(ByteView message);

// The sending side's encoding (test peers only; the viewer never sends audio).
void encode(Writer& w, const AudioPacket& p);

// IMA ADPCM tables: 89 step sizes (7 .. 32767) and the step-index adjustment
// for the low three bits of a code.
inline constexpr int kAdpcmMaxStepIndex = 88;
inline constexpr std::int16_t kAdpcmStepTable[kAdpcmMaxStepIndex + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
inline constexpr std::int8_t kAdpcmIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// One channel's coder state: predictor within -32768..32767, step index
// within 0..88.
struct AdpcmChannelState {
  std::int32_t predictor = 0;
  std::int32_t step_index = 0;

  // Expands a 4-bit code (the low nibble of `code`) into the next sample.
  std::int16_t decode_sample(std::uint8_t code) noexcept;
  // Picks the code that best follows `sample` and advances the state exactly
  // as decode_sample would with that code.
  std::uint8_t encode_sample(std::int16_t sample) noexcept;

  bool operator==(const AdpcmChannelState&) const = default;
};

inline constexpr std::size_t kAdpcmHeaderBytes = 6;

// Number of PCM bytes a stereo ADPCM packet of `packet_bytes` decodes to.
constexpr std::size_t adpcm_decoded_size(std::size_t packet_bytes) noexcept {
  return packet_bytes > kAdpcmHeaderBytes ? (packet_bytes - kAdpcmHeaderBytes) * 4 : 0;
}

// Decodes a stereo ADPCM packet into s16le interleaved PCM, 4 bytes per code
// byte. A packet of 6 bytes or fewer gives no samples. Never fails.
Bytes adpcm_decode_stereo(ByteView packet);
// The same into a caller's buffer of at least adpcm_decoded_size(packet.size())
// bytes; returns the number of bytes written.
std::size_t adpcm_decode_stereo_into(ByteView packet, std::span<std::uint8_t> out) noexcept;

// Encodes s16le interleaved stereo PCM into one ADPCM packet: the first frame
// becomes the header predictors (both step indexes 0) and every frame, the
// first included, one code byte. Input that is empty or not whole frames
// (a multiple of 4 bytes) gives an empty result.
Bytes adpcm_encode_stereo(ByteView pcm);

}  // namespace lumaphore::protocol
