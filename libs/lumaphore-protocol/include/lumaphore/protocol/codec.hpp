#pragma once

// The compact binary encoding shared with the host:
//  - u8 and bool: one byte (bool only 0 or 1);
//  - u16, u32, u64 and every length: unsigned LEB128, at most 3, 5 and 10 bytes;
//  - i32: zigzag-mapped to u32, then as u32;
//  - enum: variant index as a u32 varint, then the variant's payload;
//  - optional: a 0/1 tag byte, then the value when present;
//  - text and byte sequences: length varint, then the bytes (text is strict UTF-8).
// A decoder reads one value from the front of its input and ignores the rest.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class DecodeError : std::uint8_t {
  UnexpectedEnd,    // the value needs more bytes than were given
  BadVarint,        // a varint longer than its type allows, or with bits that do not fit
  BadBool,          // a boolean byte other than 0 or 1
  BadOptionTag,     // an option tag other than 0 or 1
  BadVariantIndex,  // an enum index outside the enum
  BadUtf8,          // text that is not valid UTF-8
};

std::string_view describe(DecodeError e) noexcept;

template <class T>
using DecodeResult = Result<T, DecodeError>;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(ByteView bytes) noexcept;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void varint(std::uint64_t v) {
    std::uint8_t buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(v);
    out_.insert(out_.end(), buf, buf + n);
  }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    varint((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
  }
  void index(std::uint32_t v) { varint(v); }
  void bytes(ByteView v) {
    varint(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
  }
  void text(std::string_view v) {
    varint(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
  }
  void option_tag(bool present) { out_.push_back(present ? 1 : 0); }

 private:
  Bytes& out_;
};

// Upper bound of the encoded size of a varint.
constexpr std::size_t kMaxVarintBytes = 10;

class Reader {
 public:
  explicit Reader(ByteView in) : p_(in.data()), end_(in.data() + in.size()) {}
  explicit Reader(Bytes&&) = delete;  // would read a buffer that is already gone

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  DecodeResult<std::uint8_t> u8() {
    if (p_ == end_) return Err(DecodeError::UnexpectedEnd);
    return *p_++;
  }
  DecodeResult<bool> boolean() {
    if (p_ == end_) return Err(DecodeError::UnexpectedEnd);
    std::uint8_t b = *p_++;
    if (b > 1) return Err(DecodeError::BadBool);
    return b == 1;
  }
  DecodeResult<bool> option_tag() {
    if (p_ == end_) return Err(DecodeError::UnexpectedEnd);
    std::uint8_t b = *p_++;
    if (b > 1) return Err(DecodeError::BadOptionTag);
    return b == 1;
  }
  DecodeResult<std::uint16_t> u16() {
    auto r = varint(3, 0x03);
    if (!r.ok()) return Err(r.error());
    return static_cast<std::uint16_t>(*r);
  }
  DecodeResult<std::uint32_t> u32() {
    auto r = varint(5, 0x0F);
    if (!r.ok()) return Err(r.error());
    return static_cast<std::uint32_t>(*r);
  }
  DecodeResult<std::uint64_t> u64() { return varint(10, 0x01); }
  DecodeResult<std::int32_t> i32() {
    auto r = u32();
    if (!r.ok()) return Err(r.error());
    std::uint32_t z = *r;
    return static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1u)));
  }
  // An enum index, checked against the number of variants.
  DecodeResult<std::uint32_t> index(std::uint32_t variants) {
    auto r = u32();
    if (!r.ok()) return Err(r.error());
    if (*r >= variants) return Err(DecodeError::BadVariantIndex);
    return *r;
  }
  // A length prefix, checked against the bytes left before anything is allocated.
  DecodeResult<std::size_t> length() {
    auto r = u64();
    if (!r.ok()) return Err(r.error());
    if (*r > remaining()) return Err(DecodeError::UnexpectedEnd);
    return static_cast<std::size_t>(*r);
  }
  // A length-prefixed byte sequence, as a view into the input.
  DecodeResult<ByteView> bytes_view() {
    auto n = length();
    if (!n.ok()) return Err(n.error());
    ByteView v(p_, *n);
    p_ += *n;
    return v;
  }
  DecodeResult<Bytes> bytes() {
    auto v = bytes_view();
    if (!v.ok()) return Err(v.error());
    return Bytes(v->begin(), v->end());
  }
  DecodeResult<std::string> text() {
    auto v = bytes_view();
    if (!v.ok()) return Err(v.error());
    if (!is_valid_utf8(*v)) return Err(DecodeError::BadUtf8);
    return std::string(reinterpret_cast<const char*>(v->data()), v->size());
  }

 private:
  // LEB128 of at most `max_bytes` bytes; the last allowed byte may carry at
  // most `last_mask` bits.
  DecodeResult<std::uint64_t> varint(int max_bytes, std::uint8_t last_mask) {
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ == end_) return Err(DecodeError::UnexpectedEnd);
      std::uint8_t b = *p_++;
      if (i == max_bytes - 1) {
        if (b > last_mask) return Err(DecodeError::BadVarint);
        return value | (static_cast<std::uint64_t>(b) << (7 * i));
      }
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return Err(DecodeError::BadVarint);  // not reached
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace lumaphore::protocol
