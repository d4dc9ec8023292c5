#pragma once

// The bridge byte codec: encoders for everything the engine answers,
// decoders for everything the user interface sends. Wire rules are in
// "lumaphore/engine/boundary.hpp". Decoding failures are panics: the call is
// answered with action 3 and the message, and nothing of it runs.

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bridge/buffers.hpp"
#include "core/panic.hpp"
#include "lumaphore/engine/boundary.hpp"

namespace lumaphore::engine::bridge {

static_assert(std::endian::native == std::endian::little, "the bridge codec writes host-order little-endian");

// A growable answer buffer in engine memory; release() hands it over
// shrunk to its exact length.
class Writer {
 public:
  Writer() = default;
  explicit Writer(boundary::Action action) { u8(static_cast<std::uint8_t>(action)); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& other) noexcept : buf_(std::exchange(other.buf_, OwnedBuffer{})), len_(std::exchange(other.len_, 0)) {}
  Writer& operator=(Writer&& other) noexcept {
    buf_ = std::exchange(other.buf_, OwnedBuffer{});
    len_ = std::exchange(other.len_, 0);
    return *this;
  }

  void u8(std::uint8_t v) { append(&v, 1); }
  template <class T>
  void fixed(T v) {
    append(reinterpret_cast<const std::uint8_t*>(&v), sizeof v);
  }
  void append(const std::uint8_t* p, std::size_t n);

  std::size_t size() const noexcept { return len_; }
  const std::uint8_t* data() const noexcept { return buf_.data(); }
  // The bytes, shrunk to their exact length.
  OwnedBuffer release();

 private:
  OwnedBuffer buf_;
  std::size_t len_ = 0;
};

// ---- encoders ----
inline void encode(Writer& w, bool v) { w.u8(v ? 1 : 0); }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
void encode(Writer& w, T v) {
  w.fixed(v);
}
inline void encode_length(Writer& w, std::size_t n) { w.fixed(static_cast<std::int32_t>(static_cast<std::uint32_t>(n))); }
inline void encode(Writer& w, std::string_view v) {
  encode_length(w, v.size());
  w.append(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
}
inline void encode(Writer& w, const std::string& v) { encode(w, std::string_view(v)); }
inline void encode(Writer& w, const char* v) { encode(w, std::string_view(v)); }
inline void encode(Writer& w, const std::vector<std::uint8_t>& v) {
  encode_length(w, v.size());
  w.append(v.data(), v.size());
}
inline void encode(Writer&, boundary::none) {}
template <boundary::BoundaryEnum E>
void encode(Writer& w, E v) {
  w.fixed(static_cast<std::int32_t>(v));
}
template <class T>
void encode(Writer& w, const std::optional<T>& v);
template <class T>
void encode(Writer& w, const std::vector<T>& v);
template <boundary::BoundaryRecord R>
void encode(Writer& w, const R& r);

template <class T>
void encode(Writer& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) encode(w, *v);
}
template <class T>
void encode(Writer& w, const std::vector<T>& v) {
  encode_length(w, v.size());
  for (const auto& item : v) encode(w, item);
}
template <boundary::BoundaryRecord R>
void encode(Writer& w, const R& r) {
  std::apply([&w](const auto&... f) { (encode(w, f), ...); }, r.fields());
}

// ---- decoders ----
// Reads a call's arguments. Never reads past the buffer's allocated length;
// finish() checks that exactly the data length was read.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t capacity, std::size_t data_len)
      : data_(data), cap_(capacity), data_len_(data_len) {}

  const std::uint8_t* take(std::size_t n);
  template <class T>
  T fixed() {
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  // An i32 length; zero or below reads as 0.
  std::size_t length();
  void finish() const;
  std::size_t position() const noexcept { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t cap_;
  std::size_t data_len_;
  std::size_t pos_ = 0;
};

template <class T>
struct Decode;

template <class T>
T decode(Reader& r) {
  return Decode<T>::read(r);
}

template <>
struct Decode<bool> {
  static bool read(Reader& r) { return r.fixed<std::uint8_t>() != 0; }
};
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
  static T read(Reader& r) { return r.fixed<T>(); }
};
template <>
struct Decode<std::string> {
  static std::string read(Reader& r);
};
template <>
struct Decode<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> read(Reader& r);
};
template <class T>
struct Decode<std::optional<T>> {
  static std::optional<T> read(Reader& r) {
    if (r.fixed<std::uint8_t>() == 0) return std::nullopt;
    return decode<T>(r);
  }
};
template <boundary::BoundaryEnum E>
struct Decode<E> {
  static E read(Reader& r) {
    const auto index = r.fixed<std::int32_t>();
    if (auto v = boundary::enum_from_index<E>(index)) return *v;
    panic("internal error: entered unreachable code: Invalid variant for " + std::string(boundary::EnumInfo<E>::type) +
          ": " + std::to_string(index));
  }
};

// A stream sink's port: a decimal integer in the signed 64-bit range with
// an optional leading "+" or "-"; anything else is nothing.
std::optional<std::int64_t> parse_port_text(std::string_view text) noexcept;

}  // namespace lumaphore::engine::bridge
