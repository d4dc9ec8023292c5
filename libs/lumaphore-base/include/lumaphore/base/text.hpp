#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaphore {

// Removes Unicode White_Space (not only ASCII) from both ends of UTF-8 text.
// Bytes that are not valid UTF-8 are never taken for white space.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// Outside text (a peer's reply, a command-line value) made fit for one line
// of a log: control characters (C0, DEL, C1, U+2028, U+2029) and bytes that
// are not UTF-8 are written as escapes ("\n", "\x1b", "\u2028"), so the
// text can never start a line of its own; text longer than `max_bytes` is
// cut at a character boundary and ends with "... (N more bytes)".
std::string printable_line(std::string_view text, std::size_t max_bytes);

}  // namespace lumaphore
