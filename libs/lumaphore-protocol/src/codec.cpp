#include "lumaphore/protocol/codec.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lumaphore::protocol {

std::string_view describe(DecodeError e) noexcept {
  switch (e) {
    case DecodeError::UnexpectedEnd: return "input ended early";
    case DecodeError::BadVarint: return "bad varint";
    case DecodeError::BadBool: return "bad boolean";
    case DecodeError::BadOptionTag: return "bad option tag";
    case DecodeError::BadVariantIndex: return "bad variant index";
    case DecodeError::BadUtf8: return "bad UTF-8";
  }
  return "unknown decode failure";
}

namespace {

// True when none of the 32 bytes at p has its top bit set.
inline bool ascii32(const std::uint8_t* p) noexcept {
  std::uint64_t a, b, c, d;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  std::memcpy(&c, p + 16, 8);
  std::memcpy(&d, p + 24, 8);
  return ((a | b | c | d) & 0x8080808080808080ULL) == 0;
}

bool is_valid_utf8_scalar(const std::uint8_t* p, const std::uint8_t* const end) noexcept {
  while (p < end) {
    // Plain ASCII runs are by far the most common: skip them 32 bytes at a time.
    while (end - p >= 32 && ascii32(p)) p += 32;
    if (p == end) break;
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    if (b >= 0xC2 && b <= 0xDF) {  // two bytes
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {  // three bytes, no overlongs, no surrogates
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (b == 0xE0 && p[1] < 0xA0) return false;
      if (b == 0xED && p[1] > 0x9F) return false;
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {  // four bytes, up to U+10FFFF
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      if (b == 0xF0 && p[1] < 0x90) return false;
      if (b == 0xF4 && p[1] > 0x8F) return false;
      p += 4;
    } else {
      return false;  // continuation byte in lead position, C0/C1, F5..FF
    }
  }
  return true;
}

#if defined(__x86_64__)

// Vectorised check, 32 bytes a step: each byte is classified together with the
// byte before it through three 16-entry tables (high nibble of the previous
// byte, low nibble of the previous byte, high nibble of this byte); the AND of
// the three classes is non-zero exactly where the pair is impossible in UTF-8.
// Bytes that must be the 2nd/3rd continuation of a 3- or 4-byte sequence are
// found from the bytes two and three back.
namespace simd {

constexpr std::uint8_t kTooShort = 1 << 0;   // lead byte followed by a non-continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // above U+10FFFF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0/C1 lead
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // continuation after continuation (checked below)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define LUMAPHORE_TABLE16(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

__attribute__((target("avx2"))) inline __m256i shr4(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The 32 bytes that end N bytes before the end of `input`, continuing from `prev`.
template <int N>
__attribute__((target("avx2"))) inline __m256i previous(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i check_block(__m256i input, __m256i prev_input) {
  const __m256i prev1 = previous<1>(input, prev_input);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      LUMAPHORE_TABLE16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                        kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                        kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      shr4(prev1));
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      LUMAPHORE_TABLE16(static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4),
                        static_cast<char>(kCarry | kOverlong2), static_cast<char>(kCarry),
                        static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
                        static_cast<char>(kCarry | kTooLarge | kTooLarge1000)),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      LUMAPHORE_TABLE16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
                        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
                        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
                        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort,
                        kTooShort, kTooShort, kTooShort),
      shr4(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // Top bit set where the byte two back is a 3/4-byte lead or three back a 4-byte lead.
  const __m256i third = _mm256_subs_epu8(previous<2>(input, prev_input), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(previous<3>(input, prev_input), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must23, special);
}

// Non-zero where the block ends inside a multi-byte sequence.
__attribute__((target("avx2"))) inline __m256i incomplete_tail(__m256i input) {
  const __m256i max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(input, max);
}

#undef LUMAPHORE_TABLE16

__attribute__((target("avx2"))) bool validate(const std::uint8_t* p, std::size_t n) noexcept {
  __m256i error = _mm256_setzero_si256();
  __m256i prev_input = _mm256_setzero_si256();
  __m256i prev_incomplete = _mm256_setzero_si256();
  auto step = [&](__m256i input) __attribute__((target("avx2"))) {
    if (_mm256_movemask_epi8(input) == 0) {
      // All ASCII: only a sequence left open by the previous block can be wrong.
      error = _mm256_or_si256(error, prev_incomplete);
      prev_incomplete = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, check_block(input, prev_input));
      prev_incomplete = incomplete_tail(input);
    }
    prev_input = input;
  };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (i < n) {
    alignas(32) std::uint8_t tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    step(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  error = _mm256_or_si256(error, prev_incomplete);
  return _mm256_testz_si256(error, error) != 0;
}

}  // namespace simd

bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

bool is_valid_utf8(ByteView bytes) noexcept {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && has_avx2()) return simd::validate(bytes.data(), bytes.size());
#endif
  return is_valid_utf8_scalar(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace lumaphore::protocol
