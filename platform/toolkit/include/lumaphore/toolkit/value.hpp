#pragma once

// The values that travel on method channels, and their byte codec.
//
// A value is null, a boolean, a 32- or 64-bit integer, a double, a text, a
// byte string, a list of values or a map from values to values (entries keep
// their order). Encoding: one tag byte, then
//   null 0, true 1, false 2 (nothing more);
//   int32 3, int64 4: the integer, little-endian two's complement;
//   double 5: the IEEE-754 bits, little-endian;
//   text 6, bytes 7: a LEB128 length, then the UTF-8 text or the bytes;
//   list 8: a LEB128 count, then the values;
//   map 9: a LEB128 count, then key and value for each entry.
// Decoding bounds every length and count by the bytes left and the nesting
// depth by kMaxValueDepth.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::toolkit {

using Bytes = std::vector<std::uint8_t>;

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes,
                               ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  Value(std::int32_t i) : v_(i) {}  // NOLINT
  Value(std::int64_t i) : v_(i) {}  // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}  // NOLINT
  Value(ValueList l) : v_(std::move(l)) {}  // NOLINT
  Value(ValueMap m) : v_(std::move(m)) {}  // NOLINT

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const { return v_; }

  // Either integer width as 64 bits; absent for anything else.
  std::optional<std::int64_t> as_integer() const;
  const std::string* as_text() const { return get<std::string>(); }
  // The value under a text key of a map; null when absent or not a map.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  Storage v_;
};

inline constexpr std::size_t kMaxValueDepth = 64;

void encode_value(const Value& value, Bytes& out);
Bytes encode_value(const Value& value);

struct CodecError {
  std::string message;
  bool operator==(const CodecError&) const = default;
};

// Reads one value from the front of `in` and advances it.
Result<Value, CodecError> decode_value(std::span<const std::uint8_t>& in);
// Reads exactly one value: trailing bytes are an error.
Result<Value, CodecError> decode_value_exact(std::span<const std::uint8_t> in);

}  // namespace lumaphore::toolkit
