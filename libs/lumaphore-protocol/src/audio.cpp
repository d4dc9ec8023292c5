#include "lumaphore/protocol/audio.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace lumaphore::protocol {

namespace {

// The magnitude a code's low three bits add, by shift and add:
// step/8 + (bit 2 ? step) + (bit 1 ? step/2) + (bit 0 ? step/4).
constexpr std::int32_t magnitude(std::int32_t step, unsigned code) {
  std::int32_t delta = step >> 3;
  if (code & 4) delta += step;
  if (code & 2) delta += step >> 1;
  if (code & 1) delta += step >> 2;
  return delta;
}

// Signed predictor change for every (step index, code), so that no step
// branches on the code's bits.
constexpr auto kDeltaTable = [] {
  std::array<std::int32_t, (kAdpcmMaxStepIndex + 1) * 16> t{};
  for (int index = 0; index <= kAdpcmMaxStepIndex; ++index) {
    for (unsigned code = 0; code < 16; ++code) {
      std::int32_t d = magnitude(kAdpcmStepTable[index], code);
      t[static_cast<std::size_t>(index) * 16 + code] = (code & 8) ? -d : d;
    }
  }
  return t;
}();

// The same change packed with the next state for the stereo hot loop: bits
// 0..10 hold the next step index times 16 (its row in this table), bits
// 11..31 the signed predictor change.
constexpr int kDeltaShift = 11;
constexpr std::uint32_t kRowMask = (1u << kDeltaShift) - 1;
constexpr auto kPackedTable = [] {
  std::array<std::int32_t, (kAdpcmMaxStepIndex + 1) * 16> t{};
  for (int index = 0; index <= kAdpcmMaxStepIndex; ++index) {
    for (unsigned code = 0; code < 16; ++code) {
      const int next = std::min(std::max(index + kAdpcmIndexTable[code & 7], 0), kAdpcmMaxStepIndex);
      const std::size_t at = static_cast<std::size_t>(index) * 16 + code;
      t[at] = kDeltaTable[at] * (1 << kDeltaShift) + next * 16;
    }
  }
  return t;
}();
static_assert(kAdpcmMaxStepIndex * 16 <= static_cast<int>(kRowMask));

// Step-index adjustment for a whole 4-bit code (the sign bit does not matter).
constexpr auto kIndexAdjust = [] {
  std::array<std::int32_t, 16> t{};
  for (unsigned code = 0; code < 16; ++code) t[code] = kAdpcmIndexTable[code & 7];
  return t;
}();

inline std::int32_t clamp_sample(std::int32_t v) noexcept {
  return std::min(std::max(v, std::int32_t{-32768}), std::int32_t{32767});
}
inline std::int32_t clamp_index(std::int32_t v) noexcept {
  return std::min(std::max(v, std::int32_t{0}), std::int32_t{kAdpcmMaxStepIndex});
}

inline std::int16_t read_i16le(const std::uint8_t* p) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
inline void write_i16le(std::uint8_t* p, std::int32_t v) noexcept {
  auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}

// Writes one stereo frame as four little-endian bytes.
inline void write_frame(std::uint8_t* p, std::int32_t left, std::int32_t right) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t word = static_cast<std::uint16_t>(left) |
                         (static_cast<std::uint32_t>(static_cast<std::uint16_t>(right)) << 16);
    std::memcpy(p, &word, 4);
  } else {
    write_i16le(p, left);
    write_i16le(p + 2, right);
  }
}

}  // namespace

std::int16_t AdpcmChannelState::decode_sample(std::uint8_t code) noexcept {
  code &= 0x0F;
  // The fields are public: a state set from outside may hold any index.
  const std::int32_t index = clamp_index(step_index);
  predictor = clamp_sample(predictor + kDeltaTable[static_cast<std::size_t>(index) * 16 + code]);
  step_index = clamp_index(index + kIndexAdjust[code]);
  return static_cast<std::int16_t>(predictor);
}

std::uint8_t AdpcmChannelState::encode_sample(std::int16_t sample) noexcept {
  const std::int32_t step = kAdpcmStepTable[clamp_index(step_index)];
  std::int32_t diff = sample - predictor;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  if (diff >= step) {
    code |= 4;
    diff -= step;
  }
  if (diff >= (step >> 1)) {
    code |= 2;
    diff -= step >> 1;
  }
  if (diff >= (step >> 2)) code |= 1;
  decode_sample(code);
  return code;
}

std::size_t adpcm_decode_stereo_into(ByteView packet, std::span<std::uint8_t> out) noexcept {
  const std::size_t frames = packet.size() > kAdpcmHeaderBytes ? packet.size() - kAdpcmHeaderBytes : 0;
  if (frames == 0 || out.size() < frames * 4) return 0;

  const std::uint8_t* in = packet.data();
  std::int32_t left = read_i16le(in);
  std::uint32_t left_row = std::min<std::uint32_t>(in[2], kAdpcmMaxStepIndex) * 16;
  std::int32_t right = read_i16le(in + 3);
  std::uint32_t right_row = std::min<std::uint32_t>(in[5], kAdpcmMaxStepIndex) * 16;
  in += kAdpcmHeaderBytes;
  std::uint8_t* dst = out.data();
  const std::int32_t* table = kPackedTable.data();

  // One table load per nibble gives both the predictor change and the next
  // state's row; both channels advance in the same iteration (two independent
  // dependency chains), without branches, straight into the output.
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint32_t byte = in[i];
    const std::int32_t l = table[left_row + (byte >> 4)];
    const std::int32_t r = table[right_row + (byte & 0x0F)];
    left_row = static_cast<std::uint32_t>(l) & kRowMask;
    right_row = static_cast<std::uint32_t>(r) & kRowMask;
    left = clamp_sample(left + (l >> kDeltaShift));
    right = clamp_sample(right + (r >> kDeltaShift));
    write_frame(dst + i * 4, left, right);
  }
  return frames * 4;
}

Bytes adpcm_decode_stereo(ByteView packet) {
  Bytes out(adpcm_decoded_size(packet.size()));
  adpcm_decode_stereo_into(packet, out);
  return out;
}

Bytes adpcm_encode_stereo(ByteView pcm) {
  if (pcm.size() < 4 || pcm.size() % 4 != 0) return {};
  const std::size_t frames = pcm.size() / 4;
  Bytes out(kAdpcmHeaderBytes + frames);
  const std::uint8_t* in = pcm.data();

  AdpcmChannelState left{read_i16le(in), 0};
  AdpcmChannelState right{read_i16le(in + 2), 0};
  write_i16le(out.data(), left.predictor);
  out[2] = 0;
  write_i16le(out.data() + 3, right.predictor);
  out[5] = 0;

  std::uint8_t* dst = out.data() + kAdpcmHeaderBytes;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t lc = left.encode_sample(read_i16le(in + i * 4));
    const std::uint8_t rc = right.encode_sample(read_i16le(in + i * 4 + 2));
    dst[i] = static_cast<std::uint8_t>((lc << 4) | rc);
  }
  return out;
}

DecodeResult<AudioPacket> decode_audio_packet(Reader& r) {
  AudioPacket p;
  LUMAPHORE_TRY(p.first, r.u32());
  LUMAPHORE_TRY(p.second, r.u64());
  LUMAPHORE_TRY(p.third, r.u32());
  LUMAPHORE_TRY(p.fourth, r.u8());
  LUMAPHORE_TRY(auto format, r.index(kAudioFormatCount));
  p.format = static_cast<AudioFormat>(format);
  LUMAPHORE_TRY(p.sixth, r.u16());
  // bytes() checks the announced length against what is left before copying.
  LUMAPHORE_TRY(p.data, r.bytes());
  return p;
}

DecodeResult<AudioPacket> decode_audio_packet(ByteView message) {
  Reader r(message);
  return decode_audio_packet(r);
}

void encode(Writer& w, const AudioPacket& p) {
  w.u32(p.first);
  w.u64(p.second);
  w.u32(p.third);
  w.u8(p.fourth);
  w.index(static_cast<std::uint32_t>(p.format));
  w.u16(p.sixth);
  w.bytes(p.data);
}

}  // namespace lumaphore::protocol
