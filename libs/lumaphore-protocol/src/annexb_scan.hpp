#pragma once

// The block skippers behind find_start_code, one per instruction set, so
// that the tests can run each of them on this machine.

#include <cstddef>
#include <cstdint>

namespace lumaphore::protocol::annexb {

// A skipper returns j >= i such that no start code begins in [i, j).
using SkipFn = std::size_t (*)(const std::uint8_t* data, std::size_t n, std::size_t i) noexcept;

std::size_t skip_portable(const std::uint8_t* data, std::size_t n, std::size_t i) noexcept;
#if defined(__SSE2__)
std::size_t skip_sse2(const std::uint8_t* data, std::size_t n, std::size_t i) noexcept;
#endif
#if defined(__x86_64__) || defined(__i386__)
bool have_avx2() noexcept;
std::size_t skip_avx2(const std::uint8_t* data, std::size_t n, std::size_t i) noexcept;
#endif

// The search with a given skipper.
std::size_t find_start_code_with(SkipFn skip, const std::uint8_t* data, std::size_t n,
                                 std::size_t from) noexcept;

}  // namespace lumaphore::protocol::annexb
