// The UTF-8 check agrees with a plain code-point decoder on every input, on
// its own and behind ASCII padding that moves it onto the vectorised path.
#include <vector>

#include "fuzz_check.hpp"
#include "lumaphore/protocol/codec.hpp"

namespace {

bool reference_valid(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) { ++i; continue; }
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
    else return false;
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool expected = reference_valid(data, size);
  FUZZ_CHECK(lumaphore::protocol::is_valid_utf8({data, size}) == expected);
  std::vector<std::uint8_t> padded(64 + size % 32, 'x');
  padded.insert(padded.end(), data, data + size);
  FUZZ_CHECK(lumaphore::protocol::is_valid_utf8(padded) == expected);
  return 0;
}
