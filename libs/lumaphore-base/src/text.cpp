#include "lumaphore/base/text.hpp"

#include <initializer_list>

namespace lumaphore {
namespace {

// Length in bytes of the white-space character that `s` starts with, or 0.
// Matches exact encodings, so broken UTF-8 never counts as white space.
std::size_t space_prefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  for (std::string_view p : {"\xC2\x85", "\xC2\xA0"})  // U+0085, U+00A0
    if (starts(p)) return 2;
  for (std::string_view p : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                             "\xE3\x80\x80"})  // U+1680, U+2028, U+2029, U+202F, U+205F, U+3000
    if (starts(p)) return 3;
  if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80") {
    const auto t = static_cast<unsigned char>(s[2]);
    if (t >= 0x80 && t <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

std::size_t space_suffix(std::string_view s) noexcept {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace lumaphore
