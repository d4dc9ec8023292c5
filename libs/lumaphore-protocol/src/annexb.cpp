#include "lumaphore/protocol/annexb.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "annexb_scan.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lumaphore::protocol {
namespace annexb {

// A start code 00 00 01 at offset k leaves a trace in the 16-bit words taken
// at even offsets from where a block starts: the word at k reads 00 00 when k
// is even, the word at k + 1 reads 00 01 when k is odd. So a block in which
// no such word has a first byte of 00 and a second byte of 00 or 01 holds no
// start code, except possibly one that begins at its last byte (hence the
// step back by one below). Blocks are tested many bytes at a time; the few
// that pass the test (about one word in 32,000 of random payload) are
// searched byte by byte.

namespace {
// Applied to each word read as little-endian: the first byte whole, the
// second without its lowest bit; zero exactly for 00 00 and 00 01.
constexpr std::uint16_t kWordMask = 0xFEFF;
}  // namespace

std::size_t skip_portable(const std::uint8_t* data, std::size_t n, std::size_t i) noexcept {
  constexpr std::uint64_t kMask = 0x0001000100010001ULL * kWordMask;
  constexpr std::uint64_t kLow = 0x0001000100010001ULL;
  constexpr std::uint64_t kHigh = 0x8000800080008000ULL;
  const std::size_t start = i;
  while (n - i >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, data + i, 32);
    std::uint64_t hit = 0;
    for (std::uint64_t x : words) {
      if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
      const std::uint64_t t = x & kMask;
      hit |= (t - kLow) & ~t & kHigh;  // non-zero when some 16-bit lane of t is zero
    }
    if (hit != 0) break;
    i += 32;
  }
  return i > start ? i - 1 : i;
}

#if defined(__SSE2__)
std::size_t skip_sse2(const std::uint8_t* data, std::size_t n, std::size_t i) noexcept {
  const __m128i mask = _mm_set1_epi16(static_cast<short>(kWordMask));
  const __m128i zero = _mm_setzero_si128();
  const std::size_t start = i;
  while (n - i >= 64) {
    const auto* p = reinterpret_cast<const __m128i*>(data + i);
    const __m128i a = _mm_cmpeq_epi16(_mm_and_si128(_mm_loadu_si128(p), mask), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_and_si128(_mm_loadu_si128(p + 1), mask), zero);
    const __m128i c = _mm_cmpeq_epi16(_mm_and_si128(_mm_loadu_si128(p + 2), mask), zero);
    const __m128i d = _mm_cmpeq_epi16(_mm_and_si128(_mm_loadu_si128(p + 3), mask), zero);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    i += 64;
  }
  return i > start ? i - 1 : i;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
bool have_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) std::size_t skip_avx2(const std::uint8_t* data, std::size_t n,
                                                      std::size_t i) noexcept {
  const __m256i mask = _mm256_set1_epi16(static_cast<short>(kWordMask));
  const __m256i zero = _mm256_setzero_si256();
  const std::size_t start = i;
  while (n - i >= 128) {
    const auto* p = reinterpret_cast<const __m256i*>(data + i);
    const __m256i a = _mm256_and_si256(_mm256_loadu_si256(p), mask);
    const __m256i b = _mm256_and_si256(_mm256_loadu_si256(p + 1), mask);
    const __m256i c = _mm256_and_si256(_mm256_loadu_si256(p + 2), mask);
    const __m256i d = _mm256_and_si256(_mm256_loadu_si256(p + 3), mask);
    const __m256i m = _mm256_min_epu16(_mm256_min_epu16(a, b), _mm256_min_epu16(c, d));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(m, zero)) != 0) break;
    i += 128;
  }
  return i > start ? i - 1 : i;
}
#endif

namespace {

// Positions searched byte by byte after a block passed the test: the largest
// block and the byte before it.
constexpr std::size_t kScanSpan = 130;

SkipFn best_skipper() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (have_avx2()) return skip_avx2;
#endif
#if defined(__SSE2__)
  return skip_sse2;
#else
  return skip_portable;
#endif
}

}  // namespace

std::size_t find_start_code_with(SkipFn skip, const std::uint8_t* data, std::size_t n,
                                 std::size_t from) noexcept {
  if (n < 3) return n;
  const std::size_t last = n - 3;  // the last offset a start code can begin at
  std::size_t i = from;
  while (i <= last) {
    i = skip(data, n, i);
    const std::size_t stop = std::min(i + kScanSpan, last + 1);
    for (; i < stop; ++i) {
      if (data[i + 2] <= 1 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
  }
  return n;
}

}  // namespace annexb

std::size_t find_start_code(ByteView data, std::size_t from) noexcept {
  static const annexb::SkipFn skip = annexb::best_skipper();
  return annexb::find_start_code_with(skip, data.data(), data.size(), from);
}

}  // namespace lumaphore::protocol
