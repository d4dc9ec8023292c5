/*
 * Turns protocol events into length-prefixed frames and back. A frame is a 4-byte big-endian
 * payload length followed by the payload. Input and host events are encoded through frame(), which
 * checks text and size before allocating, while IME state is encoded into a payload first and then
 * copied behind its prefix. The decoders first cut out the payload with decode_frame_payload and
 * then run the protocol decoder on it; bad input comes back as a WireError.
 */
#include "lumaphore/network/wire.hpp"

#include <cstring>

namespace lumaphore::network::wire {

std::string WireError::to_string() const {
  // std::visit needs an overload for each alternative, so a new kind of error will not compile
  // until it has a text here.
  struct Visitor {
    std::string operator()(const Encode& e) const { return fmt::format("compact encoding failed: {}", e.failure); }
    std::string operator()(const Decode& e) const {
      return fmt::format("compact decoding failed: {}", protocol::describe(e.failure));
    }
    std::string operator()(const Short&) const { return "frame shorter than 4-byte length prefix"; }
    std::string operator()(const Incomplete& e) const {
      return fmt::format("incomplete frame: need {} payload bytes, got {}", e.need, e.got);
    }
    std::string operator()(const TooLarge& e) const { return fmt::format("payload exceeds max frame size: {}", e.size); }
  };
  return std::visit(Visitor{}, value);
}

namespace {

// Writes the high byte first: 300 is 0x012C and gives 00 00 01 2C. Bits above the lowest 32 are
// lost, so n must fit in them.
void put_length(std::uint8_t* out, std::size_t n) {
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
}

bool valid_text(const std::string& text) noexcept {
  return protocol::is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Text travels as UTF-8 and the peer's decoder refuses anything else, so a
// message whose text is not UTF-8 is an encoding failure here rather than a
// frame that is lost at the other end.
bool texts_valid(const protocol::InputEvent& e) noexcept {
  // These two alternatives have their text checked; if another one gains text, it needs a case
  // here as well.
  if (const auto* c = e.get_if<protocol::InputEvent::Clipboard>()) return valid_text(c->text);
  if (const auto* t = e.get_if<protocol::InputEvent::InsertText>()) return valid_text(t->text);
  return true;
}
bool texts_valid(const protocol::HostEvent& e) noexcept {
  if (const auto* c = e.get_if<protocol::HostEvent::Clipboard>()) return valid_text(c->text);
  return true;
}

// Encodes the message straight after a 4-byte hole in one buffer sized from
// the exact encoded size, then fills in the prefix: one allocation per frame.
template <class Message>
WireResult<Bytes> frame(const Message& message, std::size_t payload_size) {
  if (!texts_valid(message)) return Err(WireError::Encode{"text is not valid UTF-8"});
  // Tested before the buffer is reserved, so an oversized message costs no allocation.
  if (payload_size > kMaxPayload) return Err(WireError::TooLarge{payload_size});
  Bytes out;
  out.reserve(kLengthPrefix + payload_size);
  out.resize(kLengthPrefix);
  protocol::Writer w(out);
  encode(w, message);
  // The length is taken from the bytes actually written, so the prefix matches the payload even if
  // payload_size was off.
  put_length(out.data(), out.size() - kLengthPrefix);
  return out;
}

template <class T>
WireResult<T> decode_framed(ByteView bytes, protocol::DecodeResult<T> (*decode)(protocol::Reader&)) {
  // The payload is a view into bytes, which therefore has to stay valid while decode runs.
  LUMAPHORE_TRY(ByteView payload, decode_frame_payload(bytes));
  protocol::Reader r(payload);
  auto value = decode(r);
  if (!value.ok()) return Err(WireError::Decode{value.error()});
  return std::move(value).value();
}

}  // namespace

WireResult<ByteView> decode_frame_payload(ByteView bytes) {
  // Also keeps the subtraction below from wrapping around.
  if (bytes.size() < kLengthPrefix) return Err(WireError::Short{});
  // 64-bit arithmetic: a prefix of FF FF FF FF cannot overflow the comparison.
  const std::uint64_t need = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                             (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
  const std::uint64_t got = bytes.size() - kLengthPrefix;
  if (got < need) return Err(WireError::Incomplete{static_cast<std::size_t>(need), static_cast<std::size_t>(got)});
  // Returns a view, not a copy, and leaves out what follows the payload: 00 00 00 02 AA BB CC
  // yields AA BB.
  return bytes.subspan(kLengthPrefix, static_cast<std::size_t>(need));
}

WireResult<Bytes> encode_input_event_frame(const protocol::InputEvent& event) {
  return frame(event, protocol::encoded_size(event));
}

WireResult<Bytes> encode_host_event_frame(const protocol::HostEvent& event) {
  return frame(event, protocol::encoded_size(event));
}

WireResult<Bytes> encode_ime_state_event_frame(const protocol::ImeStateEvent& state) {
  // Encoding separately makes the length known before the frame is allocated, at the price of a
  // second buffer.
  Bytes payload = protocol::encode_ime_state_event(state);
  Bytes out(kLengthPrefix + payload.size());
  put_length(out.data(), payload.size());
  std::memcpy(out.data() + kLengthPrefix, payload.data(), payload.size());
  return out;
}

WireResult<protocol::InputEvent> decode_input_event_frame(ByteView bytes) {
  return decode_framed<protocol::InputEvent>(bytes, &protocol::decode_input_event);
}

WireResult<protocol::HostEvent> decode_host_event_frame(ByteView bytes) {
  return decode_framed<protocol::HostEvent>(bytes, &protocol::decode_host_event);
}

WireResult<protocol::ImeStateEvent> decode_ime_state_event_frame(ByteView bytes) {
  return decode_framed<protocol::ImeStateEvent>(bytes, &protocol::decode_ime_state_event);
}

}  // namespace lumaphore::network::wire
