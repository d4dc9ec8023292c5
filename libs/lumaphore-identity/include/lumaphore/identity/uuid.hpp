#pragma once

// UUIDs as the coordinator writes them, and UTC instants from RFC 3339 text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"
#include "lumaphore/base/uuid.hpp"

namespace lumaphore::identity {

using Uuid = lumaphore::Uuid;

// A random (version 4) UUID.
Uuid random_uuid();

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
