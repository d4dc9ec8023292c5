/*
 * Checks how a buffer is cut into NAL units, whether they are marked by start codes or by
 * four-byte lengths, and how their types are written as text. The inputs are hand-written bytes,
 * so no decoder is needed.
 */
#include <gtest/gtest.h>

#include "media/decode_pipeline.hpp"

namespace lumaphore::engine::media {
namespace {

std::vector<Bytes> split(const Bytes& b) {
  std::vector<Bytes> out;
  for (const auto v : split_nal_units(b)) out.emplace_back(v.begin(), v.end());
  return out;
}

TEST(NalUnits, Splitting) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
  };
  // In the "length-prefixed" row the second prefix, 0 0 0 1, has the same bytes as a start code.
  // The expected {0x68} needs it read as a length of one, since the buffer opened with a length.
  const Case cases[] = {
      {"four-byte start codes", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"mixed start codes", {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}, {{0x67, 1}, {0x68, 2}, {0x65, 3}}},
      {"empty units skipped", {0, 0, 0, 1, 0, 0, 1, 0x65, 9}, {{0x65, 9}}},
      {"a trailing start code", {0, 0, 1, 0x41, 7, 0, 0, 1}, {{0x41, 7}}},
      {"length-prefixed", {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68}, {{0x67, 1}, {0x68}}},
      {"a zero second length", {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 0, 0x68}, {{0x67, 1}}},
      {"a unit past the end", {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 9, 0x68}, {{0x67, 1}}},
      {"fewer than four bytes left", {0, 0, 0, 1, 0x65, 0, 0}, {{0x65, 0, 0}}},
      {"shorter than four bytes", {0, 0, 1}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in), c.want) << c.name;
}

TEST(NalUnits, TypesForTheErrorText) {
  // The type is the low five bits of a unit's first byte: 0x67 gives 7, 0x65 gives 5.
  EXPECT_EQ(nal_types_text(Bytes{0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}), "[7, 8, 5]");
  EXPECT_EQ(nal_types_text(Bytes{0, 0, 0, 2, 0x41, 0}), "[]");
  EXPECT_EQ(nal_types_text(Bytes{0, 0, 1}), "[]");  // no byte after the start code
}

}  // namespace
}  // namespace lumaphore::engine::media
