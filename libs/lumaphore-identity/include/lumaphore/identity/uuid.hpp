#pragma once

// UUIDs as the coordinator writes them, and UTC instants from RFC 3339 text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"

namespace lumaphore::identity {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Hyphenated 8-4-4-4-12, 32 plain hex digits, either wrapped in braces or
  // after "urn:uuid:"; hex digits of either case. Failure: a message.
  static Result<Uuid, std::string> parse(std::string_view text);
  // A random (version 4) UUID.
  static Uuid random();
  // Lower-case hyphenated.
  std::string to_string() const;

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

// A UTC instant: seconds since 1970-01-01 plus nanoseconds.
struct UtcInstant {
  int64_t unix_seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const UtcInstant&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" are
// accepted for "T" and "Z", and a leap second (":60") as the next second.
Result<UtcInstant, std::string> parse_rfc3339(std::string_view text);

}  // namespace lumaphore::identity
