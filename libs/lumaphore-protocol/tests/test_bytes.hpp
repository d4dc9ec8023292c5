#pragma once

#include <initializer_list>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::protocol::test {

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Short name for the byte tables of the tests.
inline constexpr auto b = bytes;

}  // namespace lumaphore::protocol::test
