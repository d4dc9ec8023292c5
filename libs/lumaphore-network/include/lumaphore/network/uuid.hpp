#pragma once

// A UUID as 16 bytes. Written as lower-case hyphenated 8-4-4-4-12 text; read
// from the hyphenated form, 32 bare hex digits, the hyphenated form in braces
// or as a "urn:uuid:" URN, hex digits in either case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaphore::network {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

}  // namespace lumaphore::network
