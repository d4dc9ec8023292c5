/*
 * Unpacks variable-length fields of an engine answer and turns engine errors into text. Both
 * readers take a signed 32-bit length and then that many bytes, and a field reaches its output
 * only when the bytes were there. Text must also pass the UTF-8 check; otherwise the reader is
 * marked as failed and nothing is stored.
 */
#include "lumaphore/app/engine/codec.hpp"

namespace lumaphore::app::engine {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only encode values below 0x80 in two bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    // Example: E0 80 80 fails here, since 80 is below the raised bound A0.
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void AnswerReader::read_into(std::string& v) {
  const auto len = read<std::int32_t>();
  // A zero or negative length returns with v untouched; it is not cleared.
  if (failed() || len <= 0) return;
  const auto* p = take(static_cast<std::size_t>(len));
  if (p == nullptr) return;
  std::string_view view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
  if (!is_valid_utf8(view)) {
    fail("a text in the answer is not valid UTF-8");
    return;
  }
  v.assign(view);
}

void AnswerReader::read_into(std::vector<std::uint8_t>& v) {
  const auto len = read<std::int32_t>();
  if (failed() || len <= 0) return;
  if (const auto* p = take(static_cast<std::size_t>(len))) v.assign(p, p + len);
}

std::string to_string(const EngineError& error) {
  switch (error.kind) {
    case EngineError::Kind::panic:
      return "engine panic: " + error.message;
    case EngineError::Kind::decode:
      return "engine answer not readable: " + error.message;
    default:
      return error.message;
  }
}

}  // namespace lumaphore::app::engine
