/*
 * Parses JSON text under a depth limit and reads typed fields from the result. parse_strict also
 * refuses repeated object members, while parse_depth_bounded lets them through. Record::read looks
 * up a fixed list of names once, and the typed getters then check and copy out one field at a
 * time. A Record keeps pointers into the parsed value, so that value must outlive it and stay
 * unchanged. Parse and type failures come back as JsonError rather than as exceptions.
 */
#include "lumaphore/identity/json_record.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace lumaphore::identity {

namespace {

// Thrown from the parser callbacks to stop the parse at once; a callback that returns false would
// only discard the value and go on. It is not an nlohmann exception, so it needs its own catch.
struct StrictnessViolation {
  std::string message;
};

}  // namespace

Result<nlohmann::json, JsonError> parse_strict(std::string_view text) {
  // One set of keys per object still open, innermost last. In {"a":1,"b":{"a":2}} the inner a goes
  // into its own set and passes, while {"a":1,"a":2} throws at the second a.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (depth >= kMaxJsonDepth) throw StrictnessViolation{"JSON nested too deeply"};
    switch (event) {
      case E::object_start:
        open_objects.emplace_back();
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        if (!open_objects.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second) {
            throw StrictnessViolation{"repeated member in a JSON object"};
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const StrictnessViolation& v) {
    return Err{JsonError{v.message}};
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own message quotes the offending input; ours does not.
    return Err{JsonError{fmt::format("invalid JSON at byte {}", e.byte)}};
  } catch (const nlohmann::json::exception&) {
    return Err{JsonError{"invalid JSON"}};
  }
}

Result<nlohmann::json, JsonError> parse_depth_bounded(std::string_view text) {
  auto check = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth >= kMaxJsonDepth) throw StrictnessViolation{"JSON nested too deeply"};
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const StrictnessViolation& v) {
    return Err{JsonError{v.message}};
  } catch (const nlohmann::json::exception&) {
    return Err{JsonError{"invalid JSON"}};
  }
}

Result<Record, JsonError> Record::read(const nlohmann::json& value,
                                       std::initializer_list<std::string_view> fields,
                                       bool allow_array) {
  Record record;
  record.members_.reserve(fields.size());
  if (value.is_object()) {
    for (std::string_view field : fields) {
      auto it = value.find(field);
      // An absent member is recorded as a null pointer here and becomes an error only if a getter
      // requires it. Members not named in fields are ignored.
      record.members_.emplace_back(field, it == value.end() ? nullptr : &*it);
    }
    return record;
  }
  if (allow_array && value.is_array()) {
    // Position is the only link to the names, so the count must match exactly.
    if (value.size() != fields.size()) {
      return Err{JsonError{fmt::format("expected an array of {} elements, got {}", fields.size(),
                                       value.size())}};
    }
    size_t i = 0;
    for (std::string_view field : fields) record.members_.emplace_back(field, &value[i++]);
    return record;
  }
  return Err{JsonError{"expected a JSON object"}};
}

const nlohmann::json* Record::member(std::string_view field) const {
  for (const auto& [name, value] : members_) {
    if (name == field) return value;
  }
  // A name that was not passed to read looks the same as an absent member.
  return nullptr;
}

// A JSON null counts as present here, so a required field holding null fails the caller's type
// check instead of being reported as missing.
Result<const nlohmann::json*, JsonError> Record::required(std::string_view field) const {
  const nlohmann::json* v = member(field);
  if (v == nullptr) return Err{JsonError{fmt::format("missing field `{}`", field)}};
  return v;
}

Result<std::string, JsonError> Record::string(std::string_view field) const {
  LUMAPHORE_TRY(const nlohmann::json* v, required(field));
  if (!v->is_string()) return Err{JsonError{fmt::format("field `{}` must be a string", field)}};
  return v->get<std::string>();
}

Result<std::optional<std::string>, JsonError> Record::optional_string(std::string_view field) const {
  const nlohmann::json* v = member(field);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) {
    return Err{JsonError{fmt::format("field `{}` must be a string or null", field)}};
  }
  return std::optional<std::string>(v->get<std::string>());
}

Result<uint64_t, JsonError> Record::u64(std::string_view field) const {
  LUMAPHORE_TRY(const nlohmann::json* v, required(field));
  // The parser stores non-negative integers as unsigned, so 7 passes while -1 and 7.0 fall to the
  // range error. This test comes first because is_number_integer is also true for unsigned values.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() || v->is_number_float()) {
    return Err{JsonError{fmt::format("field `{}` is out of range for an unsigned 64-bit integer", field)}};
  }
  return Err{JsonError{fmt::format("field `{}` must be an unsigned integer", field)}};
}

Result<std::optional<uint32_t>, JsonError> Record::optional_u32(std::string_view field) const {
  const nlohmann::json* v = member(field);
  if (v == nullptr || v->is_null()) return std::optional<uint32_t>{};
  // Compared at 64 bits before the cast, which would wrap: 4294967295 passes, and 4294967296 is
  // refused instead of becoming 0.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return std::optional<uint32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
  }
  if (v->is_number()) {
    return Err{JsonError{fmt::format("field `{}` is out of range for an unsigned 32-bit integer", field)}};
  }
  return Err{JsonError{fmt::format("field `{}` must be an unsigned integer or null", field)}};
}

Result<bool, JsonError> Record::boolean(std::string_view field) const {
  LUMAPHORE_TRY(const nlohmann::json* v, required(field));
  if (!v->is_boolean()) return Err{JsonError{fmt::format("field `{}` must be a boolean", field)}};
  return v->get<bool>();
}

Result<std::vector<std::string>, JsonError> Record::string_array(std::string_view field) const {
  LUMAPHORE_TRY(const nlohmann::json* v, required(field));
  if (!v->is_array()) return Err{JsonError{fmt::format("field `{}` must be an array", field)}};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& element : *v) {
    // One element of another type fails the whole field; an empty array gives an empty vector.
    if (!element.is_string()) {
      return Err{JsonError{fmt::format("field `{}` must hold only strings", field)}};
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace lumaphore::identity
