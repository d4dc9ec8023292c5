#include "lumaphore/base/text.hpp"

#include <gtest/gtest.h>

namespace lumaphore {
namespace {

TEST(TrimUnicodeSpace, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"  high\n", "high"},
      {"\t\r\v\f x \x0B", "x"},
      {"\xC2\xA0nbsp\xC2\x85", "nbsp"},                 // U+00A0, U+0085
      {"\xE3\x80\x80ideo\xE2\x80\x8A", "ideo"},         // U+3000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9line\xE2\x81\x9F", "line"},
      {"in side", "in side"},
      {"", ""},
      {" \t\n", ""},
      {"\xE2\x80\x8B" "zwsp", "\xE2\x80\x8B" "zwsp"},    // U+200B is not White_Space
      {"\xA0x\xC2", "\xA0x\xC2"},                       // broken UTF-8 is not space
      {"한글 ", "한글"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumaphore
