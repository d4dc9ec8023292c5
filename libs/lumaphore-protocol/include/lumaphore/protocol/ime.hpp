#pragma once

// Input-method commands sent to the host and the host's input-method state.

#include <cstdint>
#include <string_view>
#include <variant>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::protocol {

enum class ImeLayout : std::uint8_t {
  English = 0,
  Korean = 1,
  Japanese = 2,
};
inline constexpr std::uint32_t kImeLayoutCount = 3;

// "English", "Korean", "Japanese": the form used in logs.
std::string_view display_name(ImeLayout layout) noexcept;
// "english", "korean", "japanese": the form reported to the user interface.
std::string_view lower_name(ImeLayout layout) noexcept;

// Toggle (Korean <-> English), SwitchTo a layout, or Cycle to the next one.
struct ImeCommand {
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  struct SwitchTo {
    ImeLayout layout;
    bool operator==(const SwitchTo&) const = default;
  };
  struct Cycle {
    bool operator==(const Cycle&) const = default;
  };
  using Variant = std::variant<Toggle, SwitchTo, Cycle>;

  Variant value;

  static ImeCommand toggle() { return {Toggle{}}; }
  static ImeCommand switch_to(ImeLayout layout) { return {SwitchTo{layout}}; }
  static ImeCommand cycle() { return {Cycle{}}; }

  bool operator==(const ImeCommand&) const = default;
};

// The host's input-method layout; timestamp_us is the host's wall clock in
// microseconds since the Unix epoch (0 when the host clock is before it).
struct ImeStateEvent {
  ImeLayout layout = ImeLayout::English;
  std::uint64_t timestamp_us = 0;
  bool operator==(const ImeStateEvent&) const = default;
};

void encode(Writer& w, const ImeCommand& c);
void encode(Writer& w, const ImeStateEvent& e);
DecodeResult<ImeCommand> decode_ime_command(Reader& r);
DecodeResult<ImeStateEvent> decode_ime_state_event(Reader& r);

// A bare ImeStateEvent, as the control WebSocket carries the host's answer.
// (The framed form is network::wire's encode/decode_ime_state_event_frame.)
Bytes encode_ime_state_event(const ImeStateEvent& e);
// Bytes of its encoding.
std::size_t encoded_size(const ImeStateEvent& e) noexcept;
DecodeResult<ImeStateEvent> decode_ime_state_event(ByteView bytes);

}  // namespace lumaphore::protocol
