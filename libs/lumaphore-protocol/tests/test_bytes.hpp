#pragma once

#include <initializer_list>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::protocol::test {

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

}  // namespace lumaphore::protocol::test
