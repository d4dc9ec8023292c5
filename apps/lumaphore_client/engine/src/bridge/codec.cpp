/*
 * Moves bytes between plain values and bridge buffers, with a writer that grows as it appends and
 * a reader that advances one position through a call's arguments. Text and byte arrays are read as
 * a length and then that many bytes, both through the bounds check in take(). Malformed arguments
 * panic, while malformed port text gives an empty optional.
 */
#include "bridge/codec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::engine::bridge {

void Writer::append(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  // At least doubling keeps many small appends cheap: the first byte allocates 32, and byte 33
  // grows that to 64.
  if (len_ + n > buf_.size()) buf_.resize(std::max<std::size_t>({len_ + n, buf_.size() * 2, 32}));
  std::memcpy(buf_.data() + len_, p, n);
  len_ += n;
}

OwnedBuffer Writer::release() {
  buf_.resize(len_);
  len_ = 0;
  return std::move(buf_);
}

const std::uint8_t* Reader::take(std::size_t n) {
  // pos_ never passes cap_, so this subtraction cannot wrap, whereas pos_ + n could.
  if (n > cap_ - pos_) {
    panic(fmt::format("argument buffer ended: {} bytes needed at position {} of {}", n, pos_, cap_));
  }
  const auto* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::size_t Reader::length() {
  const auto n = fixed<std::int32_t>();
  return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

void Reader::finish() const {
  if (pos_ != data_len_) {
    panic(fmt::format("argument buffer not read exactly: position {} after the last argument, data length {}", pos_,
                      data_len_));
  }
}

std::string Decode<std::string>::read(Reader& r) {
  const auto n = r.length();
  const auto* p = r.take(n);
  if (!protocol::is_valid_utf8(protocol::ByteView(p, n))) panic("invalid UTF-8 in a text argument");
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<std::uint8_t> Decode<std::vector<std::uint8_t>>::read(Reader& r) {
  const auto n = r.length();
  const auto* p = r.take(n);
  return std::vector<std::uint8_t>(p, p + n);
}

std::optional<std::int64_t> parse_port_text(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Digits only; accumulate as the magnitude so that the minimum fits.
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keeps the next step within 2^63: after 922337203685477580 a digit 8 passes, while a 9 lowers
    // the limit to 922337203685477579 and is refused.
    if (magnitude > (kMaxMagnitude - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // 2^63 does not fit in an int64 to be negated, so the minimum is returned directly.
    return magnitude == kMaxMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace lumaphore::engine::bridge
