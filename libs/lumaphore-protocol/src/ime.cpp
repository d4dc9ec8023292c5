/*
 * Converts keyboard-layout commands and state events to and from their wire form, and names
 * layouts for display or in lower case. Encoders write a variant or enum index first and then the
 * fields, and the decoders read in the same order.
 */
#include "lumaphore/protocol/ime.hpp"

namespace lumaphore::protocol {

std::string_view display_name(ImeLayout layout) noexcept {
  switch (layout) {
    case ImeLayout::English: return "English";
    case ImeLayout::Korean: return "Korean";
    case ImeLayout::Japanese: return "Japanese";
  }
  return "English";
}

std::string_view lower_name(ImeLayout layout) noexcept {
  switch (layout) {
    case ImeLayout::English: return "english";
    case ImeLayout::Korean: return "korean";
    case ImeLayout::Japanese: return "japanese";
  }
  return "english";
}

void encode(Writer& w, const ImeCommand& c) {
  w.index(static_cast<std::uint32_t>(c.value.index()));
  // Only a switch carries a second index, the layout; the other commands end after their variant
  // index.
  if (const auto* s = std::get_if<ImeCommand::SwitchTo>(&c.value)) w.index(static_cast<std::uint32_t>(s->layout));
}

void encode(Writer& w, const ImeStateEvent& e) {
  w.index(static_cast<std::uint32_t>(e.layout));
  w.u64(e.timestamp_us);
}

namespace {
DecodeResult<ImeLayout> decode_layout(Reader& r) {
  LUMAPHORE_TRY(std::uint32_t i, r.index(kImeLayoutCount));
  return static_cast<ImeLayout>(i);
}
}  // namespace

DecodeResult<ImeCommand> decode_ime_command(Reader& r) {
  LUMAPHORE_TRY(std::uint32_t i, r.index(std::variant_size_v<ImeCommand::Variant>));
  switch (i) {
    case 0: return ImeCommand::toggle();
    case 1: {
      LUMAPHORE_TRY(ImeLayout layout, decode_layout(r));
      return ImeCommand::switch_to(layout);
    }
    // The bound given to index() is the variant size, so an alternative added later would land
    // here until it gets its own case.
    default: return ImeCommand::cycle();
  }
}

DecodeResult<ImeStateEvent> decode_ime_state_event(Reader& r) {
  LUMAPHORE_TRY(ImeLayout layout, decode_layout(r));
  LUMAPHORE_TRY(std::uint64_t ts, r.u64());
  return ImeStateEvent{layout, ts};
}

Bytes encode_ime_state_event(const ImeStateEvent& e) {
  Bytes out;
  // Room for the one-byte layout index and the longest possible timestamp, so that encoding needs
  // one allocation.
  out.reserve(1 + kMaxVarintBytes);
  Writer w(out);
  encode(w, e);
  return out;
}

DecodeResult<ImeStateEvent> decode_ime_state_event(ByteView bytes) {
  Reader r(bytes);
  return decode_ime_state_event(r);
}

}  // namespace lumaphore::protocol
