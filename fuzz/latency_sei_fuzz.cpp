// The latency marker reader on arbitrary access units, and the inserter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lumaphore/protocol/latency.hpp"

using namespace lumaphore::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so any read past the end is caught.
  auto copy = std::make_unique<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const ByteView au(copy.get(), size);
  (void)find_latency_sei(au);

  // Whatever the access unit holds, a marker inserted before its first slice
  // makes some marker visible to the reader.
  LatencyMarker m;
  if (size >= 12) {
    std::memcpy(&m.viewer_us, data, 8);
    std::memcpy(&m.host_us, data + 8, 4);
  }
  const Bytes nal = latency_sei_nal(m);
  if (find_latency_sei(nal) != m) std::abort();
  Bytes with_marker(au.begin(), au.end());
  insert_before_first_slice(with_marker, nal);
  if (with_marker.size() != size + nal.size()) std::abort();
  if (!find_latency_sei(with_marker).has_value()) std::abort();
  return 0;
}
