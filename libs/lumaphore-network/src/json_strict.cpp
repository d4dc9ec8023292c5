#include "json_strict.hpp"

#include <vector>


namespace lumaphore::network::json {

namespace {

// Thrown from the parser's callback to stop at the first violation (a
// callback that only answers false makes the parser discard the value and
// read on to the end of the input).
struct Violation {
  const char* what;
};

}  // namespace

Result<Json, std::string> parse_strict(std::string_view text) {
  // Member names seen so far, one set per open object.
  std::vector<std::vector<std::string>> open_objects;
  std::size_t depth = 0;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        if (++depth > kMaxDepth) throw Violation{"nesting too deep"};
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        [[fallthrough]];
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key: {
        if (open_objects.empty() || !parsed.is_string()) break;
        auto& names = open_objects.back();
        const auto& name = parsed.get_ref<const std::string&>();
        for (const auto& n : names) {
          if (n == name) throw Violation{"repeated object member"};
        }
        names.push_back(name);
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Err{std::string("not a single JSON value")};
    return value;
  } catch (const Violation& v) {
    return Err{std::string(v.what)};
  }
}

void append_string(std::string& out, std::string_view s) {
  // Standard escaping; UTF-8 kept as it is, invalid bytes replaced.
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> required_string(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const Json* v, bool& ok) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::uint16_t> optional_u16(const Json* v, bool& ok) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Integers only: 1.0 and 1e2 parse as floating point and are refused.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= 0xFFFF) return static_cast<std::uint16_t>(n);
  } else if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFF) return static_cast<std::uint16_t>(n);
  }
  ok = false;
  return std::nullopt;
}

}  // namespace lumaphore::network::json
