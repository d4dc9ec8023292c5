/*
 * Converts UUIDs between 16 raw bytes and text. Parsing first chooses the accepted form by the
 * text's length, which lets the digit loop index without bounds checks; printing gives the
 * lower-case hyphenated form.
 */
#include "lumaphore/network/uuid.hpp"

namespace lumaphore::network {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller guarantees 32 characters, or 36 when hyphenated; a shorter text would be read past
// its end.
std::optional<Uuid> parse_hex(std::string_view text, bool hyphenated) {
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 digit groups.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(text[pos]);
    int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "7f", hi is 7 and lo is 15, so the byte is 0x7F.
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_hex(text, false);
  if (text.size() == 36) return parse_hex(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_hex(text.substr(1, 36), true);
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn)
    return parse_hex(text.substr(kUrn.size()), true);
  return std::nullopt;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace lumaphore::network
