/*
 * Pins down the wire rules of Reader and Writer and the UTF-8 check. The varint and length tests
 * feed hand-written bytes to a Reader and compare either the value or the exact DecodeError, so
 * malformed numbers stay distinct from input that ends early. The UTF-8 test runs each case alone
 * and then inside longer buffers, where block-wise code could give a different verdict.
 */
#include "lumaphore/protocol/codec.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

#include <algorithm>

namespace lumaphore::protocol {
namespace {

using test::b;

TEST(Varint, WidthLimitsPerType) {
  struct Case {
    Bytes in;
    bool ok;
    std::uint64_t value;
  };
  // u16: at most three bytes, the third at most 3.
  for (const auto& c : std::vector<Case>{{b({0x80, 0x80, 0x01}), true, 16384},
                                         {b({0xFF, 0xFF, 0x03}), true, 65535},
                                         {b({0x80, 0x80, 0x04}), false, 0},
                                         {b({0x80, 0x80, 0x80, 0x01}), false, 0},
                                         {b({0xAC, 0x02}), true, 300}}) {
    Reader r(c.in);
    auto v = r.u16();
    // Stops the test on a mismatch, so the value is not read from a failed result below.
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) EXPECT_EQ(*v, c.value);
    else EXPECT_EQ(v.error(), DecodeError::BadVarint);
  }
  // Four bytes carry 28 bits, so the fifth may add only bits 28 to 31: 0x0F is its largest value
  // and 0x10 would be bit 32.
  const Bytes u32_max = b({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  EXPECT_EQ(*Reader(u32_max).u32(), 0xFFFFFFFFu);
  const Bytes u32_over = b({0xFF, 0xFF, 0xFF, 0xFF, 0x10});
  EXPECT_EQ(Reader(u32_over).u32().error(), DecodeError::BadVarint);
  // Nine bytes carry 63 bits, which leaves one bit for the tenth; 0x02 there would be bit 64.
  const Bytes u64_max = b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_EQ(*Reader(u64_max).u64(), ~std::uint64_t{0});
  const Bytes u64_over = b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
  EXPECT_EQ(Reader(u64_over).u64().error(), DecodeError::BadVarint);
  // The byte asks for a continuation that is not there, which is reported as missing input and not
  // as a bad varint.
  const Bytes cut = b({0x80});
  EXPECT_EQ(Reader(cut).u64().error(), DecodeError::UnexpectedEnd);
}

TEST(Varint, ZigzagRoundTrip) {
  for (std::int32_t v : {0, -1, 1, -2, 2, INT32_MIN, INT32_MAX}) {
    Bytes out;
    Writer(out).i32(v);
    Reader r(out);
    EXPECT_EQ(*r.i32(), v);
  }
  // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so INT32_MIN becomes 0xFFFFFFFF and needs the full
  // five bytes.
  Bytes out;
  Writer(out).i32(INT32_MIN);
  EXPECT_EQ(out, b({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(Length, CheckedAgainstRemainingBytes) {
  // A huge announced length fails before anything is allocated.
  Bytes huge = b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // The prefix itself is a valid varint for the largest u64, so the error comes from comparing the
  // length with the zero bytes left.
  EXPECT_EQ(Reader(huge).bytes().error(), DecodeError::UnexpectedEnd);
  Bytes short_text = b({0x03, 'a', 'b'});
  EXPECT_EQ(Reader(short_text).text().error(), DecodeError::UnexpectedEnd);
  // Zero length is valid even with nothing after it.
  Bytes empty = b({0x00});
  EXPECT_EQ(*Reader(empty).text(), "");
}

TEST(Utf8, StrictValidation) {
  struct Case {
    const char* name;
    Bytes in;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", b({'h', 'i'}), true},
      {"hangul", b({0xED, 0x95, 0x9C}), true},
      {"four byte", b({0xF0, 0x9F, 0x98, 0x80}), true},
      {"max scalar", b({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {"overlong two byte", b({0xC0, 0xAF}), false},
      {"overlong three byte", b({0xE0, 0x80, 0xAF}), false},
      {"overlong four byte", b({0xF0, 0x80, 0x80, 0xAF}), false},
      {"surrogate", b({0xED, 0xA0, 0x80}), false},
      {"above max", b({0xF4, 0x90, 0x80, 0x80}), false},
      {"lone continuation", b({0x80}), false},
      {"truncated", b({0xE2, 0x82}), false},
      {"bad continuation", b({0xE2, 0x28, 0xA1}), false},
      {"ff", b({0xFF}), false},
      {"f5 lead", b({0xF5, 0x80, 0x80, 0x80}), false},
      {"c1 lead", b({0xC1, 0xBF}), false},
      {"truncated four byte", b({0xF0, 0x9F, 0x98}), false},
      {"three continuations", b({0xE2, 0x82, 0xAC, 0xAC}), false},
      {"mixed hangul and ascii", b({'a', 0xED, 0x95, 0x9C, 'b', 0xEA, 0xB8, 0x80, 0xC3, 0xA9}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.name;
    // Long inputs take the vectorised path: the verdict must not depend on
    // where the sequence sits relative to the 32-byte blocks, nor on the tail.
    for (std::size_t at = 0; at <= 96; ++at) {
      Bytes padded(at, 'a');
      padded.insert(padded.end(), c.in.begin(), c.in.end());
      // Filling up to 64 bytes puts plain text after short cases, so a truncated sequence here
      // meets a 'b' instead of the end.
      padded.resize(std::max<std::size_t>(padded.size(), 64), 'b');
      EXPECT_EQ(is_valid_utf8(padded), c.valid) << c.name << " at " << at;
      // Here the sequence comes last, after 64 to 160 bytes, so a truncated one runs into the end
      // of the input.
      Bytes at_end(64 + at, 'c');
      at_end.insert(at_end.end(), c.in.begin(), c.in.end());
      EXPECT_EQ(is_valid_utf8(at_end), c.valid) << c.name << " ending after " << 64 + at;
    }
  }

  // The 32-byte fast path must not hide a bad byte anywhere in a long run.
  for (std::size_t at = 0; at < 70; ++at) {
    // 70 bytes are two 32-byte blocks and a tail of six, so positions 64 to 69 test the tail.
    Bytes text(70, 'a');
    text[at] = 0xFF;
    EXPECT_FALSE(is_valid_utf8(text)) << at;
  }
}

}  // namespace
}  // namespace lumaphore::protocol
