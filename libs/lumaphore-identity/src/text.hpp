#pragma once

// Small text helpers of the identity client.

#include <string>
#include <string_view>

namespace lumaphore::identity::detail {

// Full Unicode lower-case mapping (root locale). Invalid UTF-8 is replaced
// by U+FFFD first.
std::string to_lower_unicode(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace lumaphore::identity::detail
