#pragma once

// UTF-8 <-> Unicode scalar values, for text typed on the host.

#include <optional>
#include <string>
#include <string_view>

namespace lumaphore::input {

// Invalid sequences become U+FFFD.
std::u32string utf8_to_scalars(std::string_view text);
// Nullopt when the text is not valid UTF-8.
std::optional<std::u32string> utf8_to_scalars_strict(std::string_view text);
std::string scalars_to_utf8(std::u32string_view text);
std::u16string scalar_to_utf16(char32_t c);

}  // namespace lumaphore::input
