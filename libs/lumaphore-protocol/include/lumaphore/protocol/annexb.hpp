#pragma once

// Start-code search in H.264 Annex-B byte streams.

#include <cstddef>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::protocol {

// Offset of the first three-byte start code 00 00 01 that begins at or after
// `from`, or data.size() when there is none. A four-byte start code is found
// at its last three bytes. Reads nothing outside `data`; scans many bytes at
// a time (at memchr-class speed on payload without start codes).
std::size_t find_start_code(ByteView data, std::size_t from = 0) noexcept;

}  // namespace lumaphore::protocol
