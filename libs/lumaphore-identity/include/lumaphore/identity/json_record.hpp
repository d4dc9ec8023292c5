#pragma once

// Strict reading of the coordinator's JSON replies.
//
// parse_strict accepts exactly one JSON value: trailing text, repeated members
// of an object and nesting deeper than kMaxJsonDepth are errors. Record then
// reads the members of one record with exact types: a string is a string, an
// unsigned field takes only a non-negative integer within its range, and
// null means "absent" only for optional fields. Error texts name the field and
// the rule, never the body's content.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::identity {

inline constexpr int kMaxJsonDepth = 64;

struct JsonError {
  std::string message;
  bool operator==(const JsonError&) const = default;
};

Result<nlohmann::json, JsonError> parse_strict(std::string_view text);
// One JSON value nested at most kMaxJsonDepth deep, repeated members allowed
// (the last one counts): for the lenient readers of token payloads and
// presence messages. Stops at the first level too deep.
Result<nlohmann::json, JsonError> parse_depth_bounded(std::string_view text);

class Record {
 public:
  // `value` must be an object, or (where `allow_array`) an array holding the
  // record's fields in declaration order, exactly one element per field.
  static Result<Record, JsonError> read(const nlohmann::json& value,
                                        std::initializer_list<std::string_view> fields,
                                        bool allow_array = false);

  Result<std::string, JsonError> string(std::string_view field) const;
  Result<std::optional<std::string>, JsonError> optional_string(std::string_view field) const;
  Result<uint64_t, JsonError> u64(std::string_view field) const;
  Result<std::optional<uint32_t>, JsonError> optional_u32(std::string_view field) const;
  Result<bool, JsonError> boolean(std::string_view field) const;
  Result<std::vector<std::string>, JsonError> string_array(std::string_view field) const;
  // The raw member (nullptr when missing).
  const nlohmann::json* member(std::string_view field) const;

 private:
  Result<const nlohmann::json*, JsonError> required(std::string_view field) const;

  std::vector<std::pair<std::string_view, const nlohmann::json*>> members_;
};

}  // namespace lumaphore::identity
