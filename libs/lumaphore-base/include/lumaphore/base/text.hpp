#pragma once

#include <string_view>

namespace lumaphore {

// Removes Unicode White_Space (not only ASCII) from both ends of UTF-8 text.
// Bytes that are not valid UTF-8 are never taken for white space.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace lumaphore
