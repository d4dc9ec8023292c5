/*
 * Encodes Value trees as tagged bytes and decodes them again. A value is one tag byte and then its
 * content: numbers in little-endian order, texts and bytes after a varint length, lists and maps
 * after a varint count with their elements in the same form. Encoding recurses over the variant;
 * decoding recurses over a Reader whose span shrinks as bytes are used up, and malformed input
 * comes back as a CodecError result.
 */
#include "lumaphore/toolkit/value.hpp"

#include <bit>
#include <cstring>

namespace lumaphore::toolkit {

namespace {

// These numbers are written into the encoded bytes. Changing one makes bytes that were encoded
// earlier unreadable or gives them another meaning.
enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 5,
  kText = 6,
  kBytes = 7,
  kList = 8,
  kMap = 9,
};

// Seven bits go into a byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02, and 0 is a single zero byte.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

template <class U>
void put_le(Bytes& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Reader {
  // A reference, so that bytes read here are also gone from the caller's span.
  std::span<const std::uint8_t>& in;

  bool byte(std::uint8_t& b) {
    if (in.empty()) return false;
    b = in.front();
    in = in.subspan(1);
    return true;
  }
  template <class U>
  bool le(U& v) {
    // Checked before any byte is taken, so a failed read leaves the span as it was.
    if (in.size() < sizeof(U)) return false;
    v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(in[i]) << (8 * i);
    in = in.subspan(sizeof(U));
    return true;
  }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      // Nine bytes carry 63 bits, so the tenth may add just one more. Higher bits would be lost in
      // the shift, and a tenth byte that asks for an eleventh ends the loop in failure.
      if (shift == 63 && (b & 0x7E)) return false;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

Result<Value, CodecError> fail(const char* what) { return Err(CodecError{what}); }

Result<Value, CodecError> decode_at(Reader& r, std::size_t depth) {
  // Bounds the recursion, since a further level of nesting costs the input as little as two bytes:
  // a list tag and a count of one.
  if (depth > kMaxValueDepth) return fail("value nested too deeply");
  std::uint8_t tag = 0;
  if (!r.byte(tag)) return fail("value ends early");
  switch (tag) {
    case kNull:
      return Value();
    case kTrue:
      return Value(true);
    case kFalse:
      return Value(false);
    case kInt32: {
      std::uint32_t u = 0;
      if (!r.le(u)) return fail("value ends early");
      return Value(static_cast<std::int32_t>(u));
    }
    case kInt64: {
      std::uint64_t u = 0;
      if (!r.le(u)) return fail("value ends early");
      return Value(static_cast<std::int64_t>(u));
    }
    case kDouble: {
      std::uint64_t u = 0;
      if (!r.le(u)) return fail("value ends early");
      return Value(std::bit_cast<double>(u));
    }
    case kText:
    case kBytes: {
      std::uint64_t n = 0;
      if (!r.varint(n)) return fail("bad length");
      // Compared in 64 bits before the cast to size_t, so that a huge length cannot be cut down to
      // one that seems to fit.
      if (n > r.in.size()) return fail("length beyond the message");
      auto part = r.in.first(static_cast<std::size_t>(n));
      r.in = r.in.subspan(static_cast<std::size_t>(n));
      if (tag == kText) return Value(std::string(part.begin(), part.end()));
      return Value(Bytes(part.begin(), part.end()));
    }
    case kList:
    case kMap: {
      std::uint64_t n = 0;
      if (!r.varint(n)) return fail("bad count");
      // Every element takes at least one byte (two for a map entry).
      const std::uint64_t per = tag == kMap ? 2 : 1;
      // Dividing the remaining size avoids an overflow in n * per: with 5 bytes left, a map may
      // claim 2 entries but not 3. It must come before reserve, which would otherwise allocate for
      // whatever count the input claims.
      if (n > r.in.size() / per) return fail("count beyond the message");
      if (tag == kList) {
        ValueList list;
        list.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
          auto item = decode_at(r, depth + 1);
          if (!item) return item;
          list.push_back(std::move(item).value());
        }
        return Value(std::move(list));
      }
      // Entries keep the order in which they were read, and duplicate keys are all kept.
      ValueMap map;
      map.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        auto key = decode_at(r, depth + 1);
        if (!key) return key;
        auto value = decode_at(r, depth + 1);
        if (!value) return value;
        map.emplace_back(std::move(key).value(), std::move(value).value());
      }
      return Value(std::move(map));
    }
    default:
      return fail("unknown value tag");
  }
}

}  // namespace

std::optional<std::int64_t> Value::as_integer() const {
  if (auto* i = get<std::int32_t>()) return *i;
  if (auto* i = get<std::int64_t>()) return *i;
  return std::nullopt;
}

// Searches in entry order and passes over keys that are not text, so the first of several equal
// keys wins. The result points into this value and is good only while the map stays unchanged; a
// value that is not a map gives null.
const Value* Value::find(std::string_view key) const {
  auto* map = get<ValueMap>();
  if (!map) return nullptr;
  for (const auto& [k, v] : *map) {
    if (auto* text = k.as_text(); text && *text == key) return &v;
  }
  return nullptr;
}

bool Value::operator==(const Value& other) const {
  // The held type counts: an int32 5 and an int64 5 are not equal, though as_integer gives 5 for
  // both.
  if (v_.index() != other.v_.index()) return false;
  // Doubles compare by their bits, so that a NaN equals itself after a round trip.
  if (auto* d = get<double>()) return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(*other.get<double>());
  return v_ == other.v_;
}

// Appends without clearing out, which lets the nested calls build a single buffer.
void encode_value(const Value& value, Bytes& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.push_back(kInt32);
          put_le(out, static_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(kInt64);
          put_le(out, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(kDouble);
          put_le(out, std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          out.push_back(std::is_same_v<T, std::string> ? kText : kBytes);
          put_varint(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out.push_back(kList);
          put_varint(out, v.size());
          for (const auto& item : v) encode_value(item, out);
        } else {
          out.push_back(kMap);
          put_varint(out, v.size());
          for (const auto& [key, item] : v) {
            encode_value(key, out);
            encode_value(item, out);
          }
        }
      },
      value.storage());
}

Bytes encode_value(const Value& value) {
  Bytes out;
  encode_value(value, out);
  return out;
}

// On success the span starts right after the value, so values can be read one after another. On
// failure part of it may already be used up.
Result<Value, CodecError> decode_value(std::span<const std::uint8_t>& in) {
  Reader r{in};
  return decode_at(r, 0);
}

Result<Value, CodecError> decode_value_exact(std::span<const std::uint8_t> in) {
  // The span was passed by value, so this shortens the local copy and not the caller's.
  auto value = decode_value(in);
  if (value && !in.empty()) return Err(CodecError{"bytes after the value"});
  return value;
}

}  // namespace lumaphore::toolkit
