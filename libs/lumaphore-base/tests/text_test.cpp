/*
 * Pins how text is trimmed and made safe to print on one line, using tables of input and expected
 * output. Trimming works on whole UTF-8 characters at both ends; printing escapes controls, line
 * separators and malformed bytes, then cuts long results.
 */
#include "lumaphore/base/text.hpp"

#include <gtest/gtest.h>

namespace lumaphore {
namespace {

TEST(TrimUnicodeSpace, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A lone \xA0 is also the second byte of U+00A0, so a trimmer working byte by byte would fail
  // the broken UTF-8 row.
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

TEST(PrintableLine, EscapesWhatCouldBreakTheLine) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The NUL row gives its length, 21, because a view built from the bare literal would end after
  // "nul". Splitting the literal after \x07 keeps the "e" of "esc" out of the hex escape.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0bell\x07" "esc\x1b[31mdel\x7f", 21), "nul\\x00bell\\x07esc\\x1b[31mdel\\x7f"},
      {"c1\xC2\x85next", "c1\\xc2\\x85next"},             // U+0085 NEXT LINE
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"\xED\x95\x9C\xEA\xB8\x80 \xC2\xA0ok", "\xED\x95\x9C\xEA\xB8\x80 \xC2\xA0ok"},  // Korean, NBSP kept
      {"bad\xFF\xC3(", "bad\\xff\\xc3("},                   // not UTF-8
      {"\xE2\x80", "\\xe2\\x80"},                           // cut short
      {"\\n stays", "\\n stays"},
  };
  // The limit of 1000 exceeds every row's output, so only escaping is tested here.
  for (const auto& c : cases) EXPECT_EQ(printable_line(c.in, 1000), c.out) << c.in;
}

TEST(PrintableLine, LongTextIsCutAtACharacterBoundary) {
  // The limit counts output bytes, but the suffix counts input bytes left over: "abcd\n" needs 6
  // bytes once escaped, so at 5 the escape is dropped and 1 byte reported.
  EXPECT_EQ(printable_line("abcdef", 6), "abcdef");
  EXPECT_EQ(printable_line("abcdefgh", 6), "abcdef... (2 more bytes)");
  // A three-byte character that does not fit is left out whole.
  EXPECT_EQ(printable_line("abcde\xED\x95\x9Cz", 6), "abcde... (4 more bytes)");
  // So is an escape.
  EXPECT_EQ(printable_line("abcd\n", 5), "abcd... (1 more bytes)");
  // 1048576 - 512 = 1048064 bytes remain, and the suffix comes on top of the limit.
  const std::string body(1 << 20, 'x');
  EXPECT_EQ(printable_line(body, 512).size(), 512 + std::string("... (1048064 more bytes)").size());
}

}  // namespace
}  // namespace lumaphore
