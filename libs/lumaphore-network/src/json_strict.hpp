#pragma once

// Strict JSON for the signaling messages: exactly one value with optional
// white space around it, no repeated object members, bounded nesting. Error
// texts never quote the input (it may hold an SDP or a token).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lumaphore/base/result.hpp"

namespace lumaphore::network::json {

using Json = nlohmann::json;

// Deeper nesting than any signaling message needs is refused.
inline constexpr std::size_t kMaxDepth = 32;

Result<Json, std::string> parse_strict(std::string_view text);

// Appends `s` as a JSON string literal. UTF-8 is kept as it is; text that is
// not valid UTF-8 has its bad bytes replaced by U+FFFD.
void append_string(std::string& out, std::string_view s);

// A required text member: present and a string.
std::optional<std::string> required_string(const Json* v);

// An optional member: missing or null is none; otherwise it must have the
// type. `ok` is cleared on a wrong type.
std::optional<std::string> optional_string(const Json* v, bool& ok);
std::optional<std::uint16_t> optional_u16(const Json* v, bool& ok);

// The member `key` of an object, or nullptr.
const Json* member(const Json& object, std::string_view key);

}  // namespace lumaphore::network::json
