#pragma once

// Framing of control messages: a 32-bit big-endian payload length, then the
// compact encoding of one InputEvent, HostEvent or bare ImeStateEvent. One
// transport message carries exactly one frame; bytes after it are ignored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "lumaphore/base/result.hpp"
#include "lumaphore/protocol/codec.hpp"
#include "lumaphore/protocol/ime.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::network::wire {

using protocol::ByteView;
using protocol::Bytes;

// Largest payload an encoder frames; decoders accept any announced length.
inline constexpr std::size_t kMaxPayload = 33792;
inline constexpr std::size_t kLengthPrefix = 4;

class WireError {
 public:
  struct Encode {
    std::string failure;
    bool operator==(const Encode&) const = default;
  };
  struct Decode {
    protocol::DecodeError failure;
    bool operator==(const Decode&) const = default;
  };
  struct Short {
    bool operator==(const Short&) const = default;
  };
  struct Incomplete {
    std::size_t need = 0;
    std::size_t got = 0;
    bool operator==(const Incomplete&) const = default;
  };
  struct TooLarge {
    std::size_t size = 0;
    bool operator==(const TooLarge&) const = default;
  };
  using Variant = std::variant<Encode, Decode, Short, Incomplete, TooLarge>;

  WireError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design

  Variant value;

  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  std::string to_string() const;
  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = Result<T, WireError>;

// Framed messages: every entry point here reads or writes the length prefix
// and is named "..._frame"; the bare message codecs are protocol's
// (encode_input_event_payload, decode_input_event, encode_ime_state_event ...).
// Encoders refuse text that is not UTF-8 (Encode) and payloads above
// kMaxPayload (TooLarge).
WireResult<Bytes> encode_input_event_frame(const protocol::InputEvent& event);
WireResult<protocol::InputEvent> decode_input_event_frame(ByteView bytes);
WireResult<Bytes> encode_host_event_frame(const protocol::HostEvent& event);
WireResult<protocol::HostEvent> decode_host_event_frame(ByteView bytes);
WireResult<Bytes> encode_ime_state_event_frame(const protocol::ImeStateEvent& state);
WireResult<protocol::ImeStateEvent> decode_ime_state_event_frame(ByteView bytes);
// The payload of the first frame, as a view into `bytes`.
WireResult<ByteView> decode_frame_payload(ByteView bytes);

}  // namespace lumaphore::network::wire

template <>
struct fmt::formatter<lumaphore::network::wire::WireError> : fmt::formatter<std::string_view> {
  auto format(const lumaphore::network::wire::WireError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
