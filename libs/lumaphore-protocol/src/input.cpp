/*
 * Encodes, measures and decodes the events exchanged between viewer and host. An event is written
 * as its variant index followed by that alternative's fields, and decoding switches on the same
 * index to read them back in the same order. The size functions mirror the encoders field by
 * field, which lets the payload builders reserve their buffer before writing. A change to a field
 * or to the order of alternatives therefore has to be made in the encoder, the size function and
 * the decoder together.
 */
#include "lumaphore/protocol/input.hpp"

#include <bit>

namespace lumaphore::protocol {
namespace {

// Joins several lambdas into one callable by inheriting their call operators. std::visit then
// picks by alternative type, and an alternative that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Zero has a bit width of 0 but still takes one byte, hence the special case. For example 300 is 9
// bits wide, and (9 + 6) / 7 gives 2 bytes.
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  // One byte per started group of seven bits.
  return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}
// Zigzag folds the sign into the lowest bit so that small negative values stay short: -1 becomes
// 1, and -64 becomes 127, still one byte, while 64 becomes 128 and takes two. The shift is done on
// the unsigned copy, so the top bit drops out without signed overflow.
constexpr std::size_t zigzag_size(std::int32_t v) noexcept {
  auto u = static_cast<std::uint32_t>(v);
  return varint_size((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
}
// A length prefix and then the bytes themselves: 200 bytes of text take 2 + 200 = 202.
constexpr std::size_t text_size(std::size_t n) noexcept { return varint_size(n) + n; }

// The payload sizes leave out the event's variant index, which encoded_size adds. The two single
// bytes here are the direction index and the modifiers.
std::size_t payload_size(const ScanCodeEvent& e) noexcept {
  return varint_size(e.scan) + 1 + 1 + varint_size(e.timestamp_us);
}
// The command's own index is one byte, and a switch adds one for the layout.
std::size_t payload_size(const ImeCommand& c) noexcept {
  return std::holds_alternative<ImeCommand::SwitchTo>(c.value) ? 2 : 1;
}
std::size_t payload_size(const MouseEvent& e) noexcept {
  return 1 + varint_size(e.x) + varint_size(e.y) + 1 + zigzag_size(e.scroll_x) + zigzag_size(e.scroll_y) +
         varint_size(e.timestamp_us);
}
// The lone 1 is the option tag, which is present with or without an image; the length prefix and
// image bytes count only when there is one.
std::size_t payload_size(const CursorShape& c) noexcept {
  return varint_size(c.id) + 1 + (c.image ? text_size(c.image->size()) : 0) + varint_size(c.width) +
         varint_size(c.height) + varint_size(c.hotspot_x) + varint_size(c.hotspot_y);
}

// The count is the exclusive upper bound for the index, so it must match the enumerators of T: too
// large a count would let through values that T does not name.
template <class T>
DecodeResult<T> decode_enum(Reader& r, std::uint32_t count) {
  LUMAPHORE_TRY(std::uint32_t i, r.index(count));
  return static_cast<T>(i);
}

DecodeResult<ScanCodeEvent> decode_scan_code(Reader& r) {
  ScanCodeEvent e;
  LUMAPHORE_TRY(e.scan, r.u16());
  LUMAPHORE_TRY(e.direction, decode_enum<KeyDirection>(r, 2));
  LUMAPHORE_TRY(e.modifiers, r.u8());
  LUMAPHORE_TRY(e.timestamp_us, r.u64());
  return e;
}

DecodeResult<MouseEvent> decode_mouse(Reader& r) {
  MouseEvent e;
  LUMAPHORE_TRY(e.kind, decode_enum<MouseKind>(r, 4));
  LUMAPHORE_TRY(e.x, r.u16());
  LUMAPHORE_TRY(e.y, r.u16());
  LUMAPHORE_TRY(e.button, decode_enum<MouseButton>(r, 3));
  LUMAPHORE_TRY(e.scroll_x, r.i32());
  LUMAPHORE_TRY(e.scroll_y, r.i32());
  LUMAPHORE_TRY(e.timestamp_us, r.u64());
  return e;
}

// The option tag decides whether image bytes follow. Without them the next field on the wire is
// the width, so the image stays unset and reading goes straight on.
DecodeResult<CursorShape> decode_cursor(Reader& r) {
  CursorShape c;
  LUMAPHORE_TRY(c.id, r.u64());
  LUMAPHORE_TRY(bool has_image, r.option_tag());
  if (has_image) {
    LUMAPHORE_TRY(c.image, r.bytes());
  }
  LUMAPHORE_TRY(c.width, r.u16());
  LUMAPHORE_TRY(c.height, r.u16());
  LUMAPHORE_TRY(c.hotspot_x, r.u16());
  LUMAPHORE_TRY(c.hotspot_y, r.u16());
  return c;
}

// Both settings travel as plain indices, video before audio, each bounded by its own count before
// the cast.
DecodeResult<StreamPreferences> decode_preferences(Reader& r) {
  LUMAPHORE_TRY(std::uint32_t video, r.index(VideoQualityMode::kCount));
  LUMAPHORE_TRY(std::uint32_t audio, r.index(AudioQualityPreference::kCount));
  return StreamPreferences{static_cast<VideoQualityMode::Value>(video),
                           static_cast<AudioQualityPreference::Value>(audio)};
}

}  // namespace

void encode(Writer& w, const ScanCodeEvent& e) {
  w.u16(e.scan);
  w.index(static_cast<std::uint32_t>(e.direction));
  w.u8(e.modifiers);
  w.u64(e.timestamp_us);
}

void encode(Writer& w, const MouseEvent& e) {
  w.index(static_cast<std::uint32_t>(e.kind));
  w.u16(e.x);
  w.u16(e.y);
  w.index(static_cast<std::uint32_t>(e.button));
  w.i32(e.scroll_x);
  w.i32(e.scroll_y);
  w.u64(e.timestamp_us);
}

void encode(Writer& w, const CursorShape& c) {
  w.u64(c.id);
  // Written even when there is no image, since the decoder needs it to tell image bytes from the
  // width.
  w.option_tag(c.image.has_value());
  if (c.image) w.bytes(*c.image);
  w.u16(c.width);
  w.u16(c.height);
  w.u16(c.hotspot_x);
  w.u16(c.hotspot_y);
}

void encode(Writer& w, const StreamPreferences& p) {
  w.index(p.video.index());
  w.index(p.audio.index());
}

// The index written here is what decode_input_event switches on, so the order of the variant's
// alternatives is part of the wire format. Reserved3 and PointerOptIn have no payload: their index
// is the whole message.
void encode(Writer& w, const InputEvent& e) {
  w.index(e.index());
  std::visit(Overloaded{
                 [&](const ScanCodeEvent& v) { encode(w, v); },
                 [&](const ImeCommand& v) { encode(w, v); },
                 [&](const MouseEvent& v) { encode(w, v); },
                 [&](const InputEvent::Reserved3&) {},
                 [&](const InputEvent::Clipboard& v) { w.text(v.text); },
                 [&](const InputEvent::Viewport& v) {
                   w.u32(v.width);
                   w.u32(v.height);
                   w.u16(v.scale);
                 },
                 [&](const InputEvent::Ping& v) { w.u64(v.value); },
                 [&](const InputEvent::PointerOptIn&) {},
                 [&](const InputEvent::InsertText& v) { w.text(v.text); },
                 [&](const StreamPreferences& v) { encode(w, v); },
             },
             e.value);
}

void encode(Writer& w, const HostEvent& e) {
  w.index(e.index());
  std::visit(Overloaded{
                 [&](const ImeStateEvent& v) { encode(w, v); },
                 [&](const HostEvent::Clipboard& v) { w.text(v.text); },
                 [&](const HostEvent::Pong& v) { w.u64(v.value); },
                 [&](const CursorShape& v) { encode(w, v); },
                 [&](const HostEvent::CursorPosition& v) {
                   w.u16(v.x);
                   w.u16(v.y);
                   w.boolean(v.visible);
                 },
             },
             e.value);
}

std::size_t encoded_size(const ImeStateEvent& e) noexcept { return 1 + varint_size(e.timestamp_us); }

// The leading 1 is the variant index, which fits one byte as long as it stays below 128. A Ping of
// 300, for instance, measures 1 + 2 = 3 bytes.
std::size_t encoded_size(const InputEvent& e) noexcept {
  return 1 + std::visit(Overloaded{
                            [](const ScanCodeEvent& v) { return payload_size(v); },
                            [](const ImeCommand& v) { return payload_size(v); },
                            [](const MouseEvent& v) { return payload_size(v); },
                            [](const InputEvent::Reserved3&) -> std::size_t { return 0; },
                            [](const InputEvent::Clipboard& v) { return text_size(v.text.size()); },
                            [](const InputEvent::Viewport& v) {
                              return varint_size(v.width) + varint_size(v.height) + varint_size(v.scale);
                            },
                            [](const InputEvent::Ping& v) { return varint_size(v.value); },
                            [](const InputEvent::PointerOptIn&) -> std::size_t { return 0; },
                            [](const InputEvent::InsertText& v) { return text_size(v.text.size()); },
                            [](const StreamPreferences&) -> std::size_t { return 2; },
                        },
                        e.value);
}

// Follows encode for HostEvent in the same way; the final 1 in the cursor position is the visible
// flag.
std::size_t encoded_size(const HostEvent& e) noexcept {
  return 1 + std::visit(Overloaded{
                            [](const ImeStateEvent& v) { return encoded_size(v); },
                            [](const HostEvent::Clipboard& v) { return text_size(v.text.size()); },
                            [](const HostEvent::Pong& v) { return varint_size(v.value); },
                            [](const CursorShape& v) { return payload_size(v); },
                            [](const HostEvent::CursorPosition& v) {
                              return varint_size(v.x) + varint_size(v.y) + 1;
                            },
                        },
                        e.value);
}

// Reads the index against the variant count first, then the fields of that one alternative. The
// case numbers must follow the order of alternatives that encode takes from e.index().
DecodeResult<InputEvent> decode_input_event(Reader& r) {
  LUMAPHORE_TRY(std::uint32_t index, r.index(InputEvent::kVariantCount));
  switch (index) {
    case 0: {
      LUMAPHORE_TRY(auto v, decode_scan_code(r));
      return InputEvent{v};
    }
    case 1: {
      LUMAPHORE_TRY(auto v, decode_ime_command(r));
      return InputEvent{v};
    }
    case 2: {
      LUMAPHORE_TRY(auto v, decode_mouse(r));
      return InputEvent{v};
    }
    // Reserved3 keeps its number so that the alternatives after it keep theirs; there is nothing
    // more to read.
    case 3: return InputEvent{InputEvent::Reserved3{}};
    case 4: {
      LUMAPHORE_TRY(auto text, r.text());
      return InputEvent{InputEvent::Clipboard{std::move(text)}};
    }
    case 5: {
      InputEvent::Viewport v;
      LUMAPHORE_TRY(v.width, r.u32());
      LUMAPHORE_TRY(v.height, r.u32());
      LUMAPHORE_TRY(v.scale, r.u16());
      return InputEvent{v};
    }
    case 6: {
      LUMAPHORE_TRY(auto v, r.u64());
      return InputEvent{InputEvent::Ping{v}};
    }
    case 7: return InputEvent{InputEvent::PointerOptIn{}};
    case 8: {
      LUMAPHORE_TRY(auto text, r.text());
      return InputEvent{InputEvent::InsertText{std::move(text)}};
    }
    // Stands for the last alternative, the stream preferences. An alternative added after it needs
    // its own case, or its payload would be read as preferences.
    default: {
      LUMAPHORE_TRY(auto v, decode_preferences(r));
      return InputEvent{v};
    }
  }
}

// Works like decode_input_event, with the host's own numbering: index 1 is a clipboard here but an
// IME command there, so the two decoders cannot be swapped.
DecodeResult<HostEvent> decode_host_event(Reader& r) {
  LUMAPHORE_TRY(std::uint32_t index, r.index(HostEvent::kVariantCount));
  switch (index) {
    case 0: {
      LUMAPHORE_TRY(auto v, decode_ime_state_event(r));
      return HostEvent{v};
    }
    case 1: {
      LUMAPHORE_TRY(auto text, r.text());
      return HostEvent{HostEvent::Clipboard{std::move(text)}};
    }
    case 2: {
      LUMAPHORE_TRY(auto v, r.u64());
      return HostEvent{HostEvent::Pong{v}};
    }
    case 3: {
      LUMAPHORE_TRY(auto v, decode_cursor(r));
      // Moved because the shape may hold a whole image.
      return HostEvent{std::move(v)};
    }
    // The cursor position, last of the host alternatives.
    default: {
      HostEvent::CursorPosition p;
      LUMAPHORE_TRY(p.x, r.u16());
      LUMAPHORE_TRY(p.y, r.u16());
      LUMAPHORE_TRY(p.visible, r.boolean());
      return HostEvent{p};
    }
  }
}

// Decodes one event from the start of the bytes; whether anything follows it is not reported.
DecodeResult<InputEvent> decode_input_event(ByteView bytes) {
  Reader r(bytes);
  return decode_input_event(r);
}

DecodeResult<HostEvent> decode_host_event(ByteView bytes) {
  Reader r(bytes);
  return decode_host_event(r);
}

Bytes encode_input_event_payload(const InputEvent& e) {
  Bytes out;
  // Reserving only sets capacity, so a size that disagreed with encode would cost a reallocation
  // or some spare room, not change the bytes.
  out.reserve(encoded_size(e));
  Writer w(out);
  encode(w, e);
  return out;
}

Bytes encode_host_event_payload(const HostEvent& e) {
  Bytes out;
  out.reserve(encoded_size(e));
  Writer w(out);
  encode(w, e);
  return out;
}

}  // namespace lumaphore::protocol
