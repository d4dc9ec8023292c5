#pragma once

// The user interface's side of the engine's byte codec: arguments are
// written, answers are read. Little-endian fixed-width numbers, one byte for
// a boolean, an i32 length before texts, byte vectors and lists, a presence
// byte before an optional value, an i32 index for an enum, record fields in
// declaration order. Texts are read strictly: malformed UTF-8 fails.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lumaphore/app/engine/types.hpp"

namespace lumaphore::app::engine {

using Bytes = std::vector<std::uint8_t>;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

class ArgWriter {
 public:
  void write(bool v) { bytes_.push_back(v ? 1 : 0); }
  void write(std::uint16_t v) { fixed(v); }
  void write(std::uint32_t v) { fixed(v); }
  void write(std::int32_t v) { fixed(v); }
  void write(std::int64_t v) { fixed(v); }
  void write(std::uint64_t v) { fixed(v); }
  void write(double v) { fixed(v); }
  void write(std::string_view v) {
    fixed(static_cast<std::int32_t>(v.size()));
    bytes_.insert(bytes_.end(), v.begin(), v.end());
  }
  void write(const std::string& v) { write(std::string_view(v)); }
  template <boundary::BoundaryEnum E>
  void write(E v) {
    fixed(static_cast<std::int32_t>(v));
  }
  template <class T>
  void write(const std::optional<T>& v) {
    bytes_.push_back(v ? 1 : 0);
    if (v) write(*v);
  }
  // A stream sink: the decimal text of the port it listens on.
  void write_port(std::int64_t port) { write(std::to_string(port)); }

  const Bytes& bytes() const& { return bytes_; }
  Bytes bytes() && { return std::move(bytes_); }

 private:
  template <class T>
  void fixed(T v) {
    std::uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    bytes_.insert(bytes_.end(), raw, raw + sizeof v);
  }
  Bytes bytes_;
};

// Reads values from an answer; the first failure sticks and every later read
// gives a default value.
class AnswerReader {
 public:
  explicit AnswerReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  T read() {
    T value{};
    read_into(value);
    return value;
  }
  std::uint8_t read_byte() {
    std::uint8_t b = 0;
    if (auto* p = take(1)) b = *p;
    return b;
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

 private:
  void read_into(bool& v) { v = read_byte() != 0; }
  void read_into(boundary::none&) {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  void read_into(T& v) {
    if (auto* p = take(sizeof v)) std::memcpy(&v, p, sizeof v);
  }
  void read_into(std::string& v);
  void read_into(std::vector<std::uint8_t>& v);
  template <boundary::BoundaryEnum E>
  void read_into(E& v) {
    const auto index = read<std::int32_t>();
    if (failed()) return;
    if (auto e = boundary::enum_from_index<E>(index)) {
      v = *e;
    } else {
      fail("invalid index " + std::to_string(index) + " for " + std::string(boundary::EnumInfo<E>::type));
    }
  }
  template <class T>
  void read_into(std::optional<T>& v) {
    if (read_byte() != 0 && !failed()) {
      v.emplace();
      read_into(*v);
    }
  }
  template <class T>
    requires(!std::is_same_v<T, std::uint8_t>)
  void read_into(std::vector<T>& v) {
    const auto count = read<std::int32_t>();
    // Every item takes at least one byte, so a count above what is left is
    // false before anything is allocated.
    if (count > 0 && static_cast<std::size_t>(count) > remaining()) {
      fail("list count " + std::to_string(count) + " beyond the end of the answer");
      return;
    }
    for (std::int32_t i = 0; i < count && !failed(); ++i) read_into(v.emplace_back());
  }
  template <boundary::BoundaryRecord R>
  void read_into(R& r) {
    std::apply([&](auto&... f) { (read_into(f), ...); }, r.fields());
  }

  const std::uint8_t* take(std::size_t n) {
    if (failed()) return nullptr;
    if (n > remaining()) {
      fail("the answer ended early");
      return nullptr;
    }
    const auto* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Decodes a whole answer value (no action byte): the value, or why it could
// not be read (a buffer that ends early, bytes left over, an enum index
// outside its list, malformed UTF-8).
template <class T>
Result<T, std::string> decode_value(std::span<const std::uint8_t> bytes) {
  AnswerReader r(bytes);
  T value = r.template read<T>();
  if (!r.failed() && !r.at_end()) r.fail(std::to_string(r.remaining()) + " bytes left over in the answer");
  if (r.failed()) return Err(r.error());
  return value;
}

// Decodes a result envelope: action 0 the value, action 1 the error value
// (text, or the typed connect failure), action 3 a panic with its text.
template <class T, class E>
EngineResult<T> decode_envelope(std::span<const std::uint8_t> envelope) {
  if (envelope.empty()) return Err(EngineError::decode("empty answer"));
  const auto rest = envelope.subspan(1);
  switch (envelope[0]) {
    case LUMAPHORE_ACTION_SUCCESS: {
      if constexpr (std::is_void_v<T>) {
        auto r = decode_value<boundary::none>(rest);
        if (!r.ok()) return Err(EngineError::decode(r.error()));
        return {};
      } else {
        auto r = decode_value<T>(rest);
        if (!r.ok()) return Err(EngineError::decode(r.error()));
        return std::move(r).value();
      }
    }
    case LUMAPHORE_ACTION_ERROR: {
      if constexpr (std::is_same_v<E, boundary::text>) {
        auto r = decode_value<std::string>(rest);
        if (!r.ok()) return Err(EngineError::decode(r.error()));
        return Err(EngineError::engine_text(std::move(r).value()));
      } else if constexpr (std::is_same_v<E, SessionConnectFailure>) {
        auto r = decode_value<SessionConnectFailure>(rest);
        if (!r.ok()) return Err(EngineError::decode(r.error()));
        return Err(EngineError::connect(r.value()));
      } else {
        return Err(EngineError::decode("an error answer from a function without errors"));
      }
    }
    case LUMAPHORE_ACTION_PANIC: {
      auto r = decode_value<std::string>(rest);
      if (!r.ok()) return Err(EngineError::decode(r.error()));
      return Err(EngineError::panic(std::move(r).value()));
    }
    default:
      return Err(EngineError::decode("unexpected action " + std::to_string(envelope[0]) + " in an answer"));
  }
}

}  // namespace lumaphore::app::engine
