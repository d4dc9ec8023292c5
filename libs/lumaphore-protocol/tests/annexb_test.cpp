#include "lumaphore/protocol/annexb.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../src/annexb_scan.hpp"

namespace lumaphore::protocol {
namespace {

std::size_t naive(const Bytes& d, std::size_t from) {
  for (std::size_t i = from; i + 2 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  return d.size();
}

struct Scanner {
  std::string name;
  annexb::SkipFn skip;
};

std::vector<Scanner> scanners() {
  std::vector<Scanner> out = {{"portable", annexb::skip_portable}};
#if defined(__SSE2__)
  out.push_back({"sse2", annexb::skip_sse2});
#endif
#if defined(__x86_64__) || defined(__i386__)
  if (annexb::have_avx2()) out.push_back({"avx2", annexb::skip_avx2});
#endif
  return out;
}

// Every skipper, from every start offset, on exactly sized buffers, finds
// what a byte-by-byte search finds: start codes at every alignment, right at
// block edges, at the very end, and zero runs and escaped pairs that are not
// start codes.
TEST(StartCode, EveryScannerAgreesWithByteSearch) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 700;
    Bytes d(n);
    for (auto& x : d) x = static_cast<std::uint8_t>(0x20 + rng() % 200);
    // A few planted patterns at random places.
    const int plants = static_cast<int>(rng() % 5);
    for (int k = 0; k < plants && n >= 4; ++k) {
      const std::size_t at = rng() % (n - 2);
      switch (rng() % 5) {
        case 0: d[at] = 0, d[at + 1] = 0, d[at + 2] = 1; break;             // start code
        case 1: d[at] = 0, d[at + 1] = 0, d[at + 2] = 3; break;             // escaped pair
        case 2: d[at] = 0, d[at + 1] = 0, d[at + 2] = 0; break;             // zero run
        case 3: d[at] = 0, d[at + 1] = 1; break;                            // half of one
        case 4: d[n - 3] = 0, d[n - 2] = 0, d[n - 1] = 1; break;            // at the end
      }
    }
    auto exact = std::make_unique<std::uint8_t[]>(n);
    if (n > 0) std::memcpy(exact.get(), d.data(), n);
    for (const auto& s : scanners()) {
      for (std::size_t from = 0; from <= n; from += 1 + rng() % 40) {
        ASSERT_EQ(annexb::find_start_code_with(s.skip, exact.get(), n, from), naive(d, from))
            << s.name << " round " << round << " n " << n << " from " << from;
      }
    }
  }
}

TEST(StartCode, StraddlingEveryBlockEdge) {
  // A lone start code at each offset of a 600-byte buffer of non-zero bytes.
  for (std::size_t at = 0; at + 3 <= 600; ++at) {
    Bytes d(600, 0x55);
    d[at] = 0, d[at + 1] = 0, d[at + 2] = 1;
    for (const auto& s : scanners())
      ASSERT_EQ(annexb::find_start_code_with(s.skip, d.data(), d.size(), 0), at) << s.name << " " << at;
    EXPECT_EQ(find_start_code(d), at);
  }
  EXPECT_EQ(find_start_code(Bytes{0, 0, 0, 1, 0x67}), 1u);  // four-byte start code
  EXPECT_EQ(find_start_code(Bytes{0, 0}), 2u);
  EXPECT_EQ(find_start_code(Bytes{0, 0, 1}, 1), 3u);
  EXPECT_EQ(find_start_code(Bytes{}, 0), 0u);
}

}  // namespace
}  // namespace lumaphore::protocol
