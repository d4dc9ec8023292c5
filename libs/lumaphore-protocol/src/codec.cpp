#include "lumaphore/protocol/codec.hpp"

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

}  // namespace

bool is_valid_utf8(ByteView bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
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

}  // namespace lumaphore::protocol
