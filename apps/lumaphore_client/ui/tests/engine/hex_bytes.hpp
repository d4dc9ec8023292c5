#pragma once

// Bytes from hex text, spaces only for reading: "01 03000000 616263".

#include <string>
#include <string_view>

#include "lumaphore/app/engine/codec.hpp"

namespace lumaphore::app::engine::testing {

inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace lumaphore::app::engine::testing
