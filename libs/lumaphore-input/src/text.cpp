/*
 * Converts text between UTF-8, Unicode scalars and UTF-16. Both UTF-8 readers share one decoder
 * and differ in what an invalid sequence does: one puts U+FFFD in its place and goes on, the other
 * gives up the whole text. The encoders do no validation, so their input must already be scalar
 * values.
 */
#include "lumaphore/input/text.hpp"

namespace lumaphore::input {
namespace {

// Decodes one scalar at `i`; nullopt on an invalid sequence (then `i` moves by one).
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t c;
  // Smallest value that needs this length. A lower result is an overlong form: C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Moving by one byte lets the offending byte start a sequence of its own: E2 41 42 yields an
      // invalid result, then A and B.
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return c;
}

}  // namespace

std::u32string utf8_to_scalars(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so this capacity is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(decode(text, i).value_or(U'\uFFFD'));
  return out;
}

std::optional<std::u32string> utf8_to_scalars_strict(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode(text, i);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::string scalars_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string scalar_to_utf16(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give
  // 0xDE00.
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

}  // namespace lumaphore::input
