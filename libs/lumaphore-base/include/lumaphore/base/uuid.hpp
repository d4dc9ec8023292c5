#pragma once

// A UUID as 16 bytes. Written as lower-case hyphenated 8-4-4-4-12 text; read
// from the hyphenated form, 32 bare hex digits, the hyphenated form in braces
// or after "urn:uuid:", hex digits of either case.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"

namespace lumaphore {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Failure: a short message saying what is wrong with the text.
  static Result<Uuid, std::string> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace lumaphore
