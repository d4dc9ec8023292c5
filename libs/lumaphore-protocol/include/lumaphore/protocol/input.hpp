#pragma once

// The two message enums of the control channel: InputEvent (viewer to host)
// and HostEvent (host to viewer), with every payload they carry.
//
// Each enum is a struct around a std::variant whose alternatives are declared
// in wire-index order:
//
//   InputEvent ev{InputEvent::Ping{now_us()}};
//   InputEvent key{InputEvent::ScanCode{0x1E, KeyDirection::Down, 0, ts}};
//   if (auto* mouse = ev.get_if<MouseEvent>()) ...
//   ev.index()   // the variant index that goes on the wire

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lumaphore/protocol/codec.hpp"
#include "lumaphore/protocol/ime.hpp"
#include "lumaphore/protocol/stream.hpp"

namespace lumaphore::protocol {

enum class KeyDirection : std::uint8_t { Down = 0, Up = 1 };

// Modifier bits of ScanCodeEvent::modifiers.
inline constexpr std::uint8_t kModShift = 1 << 0;
inline constexpr std::uint8_t kModControl = 1 << 1;
inline constexpr std::uint8_t kModOption = 1 << 2;  // Alt
inline constexpr std::uint8_t kModCommand = 1 << 3;  // Meta

// One key press or release as a PC set-1 make code in 16 bits, without the E0
// prefix: arrows, navigation and GUI keys use their plain codes (Up 0x48, left
// GUI 0x5B); right Control and right Alt are marked by bit 7 (0x9D, 0xB8).
struct ScanCodeEvent {
  std::uint16_t scan = 0;
  KeyDirection direction = KeyDirection::Down;
  std::uint8_t modifiers = 0;
  std::uint64_t timestamp_us = 0;  // wall clock, microseconds since the Unix epoch
  bool operator==(const ScanCodeEvent&) const = default;
};

enum class MouseKind : std::uint8_t { Move = 0, Down = 1, Up = 2, Scroll = 3 };
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// One pointer event; x and y run 0..65535 across the remote screen.
struct MouseEvent {
  MouseKind kind = MouseKind::Move;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  MouseButton button = MouseButton::Left;
  std::int32_t scroll_x = 0;
  std::int32_t scroll_y = 0;
  std::uint64_t timestamp_us = 0;  // wall clock, microseconds since the Unix epoch
  bool operator==(const MouseEvent&) const = default;
};

// A host cursor image. `image` (PNG bytes) is absent when the viewer is
// expected to know the image of `id` already.
struct CursorShape {
  std::uint64_t id = 0;
  std::optional<Bytes> image;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  bool operator==(const CursorShape&) const = default;
};

struct InputEvent {
  // The variants that carry a type of their own, by their variant names.
  using ScanCode = ScanCodeEvent;
  using Ime = ImeCommand;
  using Mouse = MouseEvent;
  using StreamPreferences = protocol::StreamPreferences;

  struct Reserved3 {
    bool operator==(const Reserved3&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Viewport {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t scale = 0;
    bool operator==(const Viewport&) const = default;
  };
  struct Ping {
    std::uint64_t value = 0;  // the viewer's now_us()
    bool operator==(const Ping&) const = default;
  };
  struct PointerOptIn {
    bool operator==(const PointerOptIn&) const = default;
  };
  struct InsertText {
    std::string text;
    bool operator==(const InsertText&) const = default;
  };

  // Alternatives in wire-index order: 0 ScanCode .. 9 StreamPreferences.
  using Variant = std::variant<ScanCodeEvent, ImeCommand, MouseEvent, Reserved3, Clipboard, Viewport,
                               Ping, PointerOptIn, InsertText, StreamPreferences>;
  static constexpr std::uint32_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  std::uint32_t index() const noexcept { return static_cast<std::uint32_t>(value.index()); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&value); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }

  bool operator==(const InputEvent&) const = default;
};

struct HostEvent {
  using ImeState = ImeStateEvent;
  using Cursor = CursorShape;

  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Pong {
    std::uint64_t value = 0;  // the Ping value being answered
    bool operator==(const Pong&) const = default;
  };
  // The host cursor's position, 0..65535 on each axis, and its visibility.
  struct CursorPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    bool operator==(const CursorPosition&) const = default;
  };

  // Alternatives in wire-index order: 0 ImeState .. 4 CursorPosition.
  using Variant = std::variant<ImeStateEvent, Clipboard, Pong, CursorShape, CursorPosition>;
  static constexpr std::uint32_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  std::uint32_t index() const noexcept { return static_cast<std::uint32_t>(value.index()); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&value); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }

  bool operator==(const HostEvent&) const = default;
};

// Compact encoding, appended to the writer's buffer. Encoding cannot fail.
void encode(Writer& w, const InputEvent& e);
void encode(Writer& w, const HostEvent& e);
void encode(Writer& w, const ScanCodeEvent& e);
void encode(Writer& w, const MouseEvent& e);
void encode(Writer& w, const CursorShape& c);
void encode(Writer& w, const StreamPreferences& p);

// Exact size of the compact encoding, so a buffer can be sized once.
std::size_t encoded_size(const InputEvent& e) noexcept;
std::size_t encoded_size(const HostEvent& e) noexcept;

// Decoding reads one value from the front of the input; trailing bytes are ignored.
DecodeResult<InputEvent> decode_input_event(Reader& r);
DecodeResult<HostEvent> decode_host_event(Reader& r);
DecodeResult<InputEvent> decode_input_event(ByteView bytes);
DecodeResult<HostEvent> decode_host_event(ByteView bytes);

// Convenience: the payload bytes of one message.
Bytes encode_input_event_payload(const InputEvent& e);
Bytes encode_host_event_payload(const HostEvent& e);

}  // namespace lumaphore::protocol
