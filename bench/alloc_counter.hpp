#pragma once

#include <cstddef>

namespace lumaphore::bench {

// Number of global operator new calls so far (link alloc_counter.cpp in).
std::size_t allocation_count() noexcept;
// Bytes those calls asked for so far.
std::size_t allocated_bytes() noexcept;

}  // namespace lumaphore::bench
