#include "lumaphore/network/wire.hpp"

#include <gtest/gtest.h>

namespace lumaphore::network::wire {
namespace {

using protocol::HostEvent;
using protocol::ImeLayout;
using protocol::ImeStateEvent;
using protocol::InputEvent;

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// A clipboard event whose payload is exactly `payload` bytes long
// (index byte + 3-byte length varint + text).
InputEvent clipboard_with_payload(std::size_t payload) {
  return InputEvent{InputEvent::Clipboard{std::string(payload - 4, 'x')}};
}

TEST(Wire, ViewportFrameIsByteExact) {
  auto frame = encode_input_event_frame(InputEvent{InputEvent::Viewport{1920, 1080, 200}});
  ASSERT_TRUE(frame.ok());
  const Bytes expected = bytes({0x00, 0x00, 0x00, 0x07, 0x05, 0x80, 0x0F, 0xB8, 0x08, 0xC8, 0x01});
  EXPECT_EQ(*frame, expected);
  EXPECT_EQ(*decode_input_event_frame(ByteView(expected)), (InputEvent{InputEvent::Viewport{1920, 1080, 200}}));
}

TEST(Wire, PayloadLimitIsInclusive) {
  auto at_limit = encode_input_event_frame(clipboard_with_payload(kMaxPayload));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), kMaxPayload + 4);
  EXPECT_EQ(*decode_input_event_frame(ByteView(*at_limit)), clipboard_with_payload(kMaxPayload));

  auto over = encode_input_event_frame(clipboard_with_payload(kMaxPayload + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), WireError(WireError::TooLarge{33793}));
  EXPECT_EQ(over.error().to_string(), "payload exceeds max frame size: 33793");
  EXPECT_EQ(fmt::format("{}", over.error()), "payload exceeds max frame size: 33793");

  auto host_over = encode_host_event_frame(HostEvent{HostEvent::Clipboard{std::string(kMaxPayload, 'y')}});
  EXPECT_TRUE(host_over.error().get_if<WireError::TooLarge>());
}

TEST(Wire, DecodeErrorsAndTheirTexts) {
  EXPECT_EQ(decode_host_event_frame(ByteView(bytes({0x00, 0x00, 0x00}))).error(), WireError(WireError::Short{}));
  EXPECT_EQ(WireError(WireError::Short{}).to_string(), "frame shorter than 4-byte length prefix");

  const Bytes ten_of_eight = bytes({0x00, 0x00, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8});
  auto incomplete = decode_host_event_frame(ByteView(ten_of_eight));
  EXPECT_EQ(incomplete.error(), WireError(WireError::Incomplete{10, 8}));
  EXPECT_EQ(incomplete.error().to_string(), "incomplete frame: need 10 payload bytes, got 8");

  // The largest prefix cannot overflow the length check: it is just incomplete.
  const Bytes huge = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0x01});
  EXPECT_EQ(decode_frame_payload(ByteView(huge)).error(), WireError(WireError::Incomplete{0xFFFFFFFFu, 2}));

  const Bytes empty_payload = bytes({0x00, 0x00, 0x00, 0x00});
  auto as_message = decode_input_event_frame(ByteView(empty_payload));
  EXPECT_EQ(as_message.error(), WireError(WireError::Decode{protocol::DecodeError::UnexpectedEnd}));
  EXPECT_EQ(as_message.error().to_string(), "compact decoding failed: input ended early");
  auto payload = decode_frame_payload(ByteView(empty_payload));
  ASSERT_TRUE(payload.ok());
  EXPECT_TRUE(payload->empty());
}

TEST(Wire, FirstFrameOnlyAndNoDecodeLimit) {
  Bytes two = *encode_host_event_frame(HostEvent{HostEvent::Pong{1}});
  Bytes second = *encode_host_event_frame(HostEvent{HostEvent::Pong{2}});
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(*decode_host_event_frame(ByteView(two)), HostEvent{HostEvent::Pong{1}});

  // 100,000 announced and present bytes are accepted by the decoder: a valid
  // clipboard message followed by padding decodes.
  const std::size_t n = 100000;
  Bytes big(4 + n, 'z');
  big[0] = 0;
  big[1] = static_cast<std::uint8_t>(n >> 16);
  big[2] = static_cast<std::uint8_t>(n >> 8);
  big[3] = static_cast<std::uint8_t>(n);
  big[4] = 0x01;  // HostEvent::Clipboard
  big[5] = 0x05;  // five letters of text follow
  EXPECT_EQ(*decode_host_event_frame(ByteView(big)), HostEvent{HostEvent::Clipboard{"zzzzz"}});
  big[4] = 0x09;  // not a host event
  EXPECT_TRUE(decode_host_event_frame(ByteView(big)).error().get_if<WireError::Decode>());
}

TEST(Wire, TextThatIsNotUtf8IsNotFramed) {
  // The peer's decoder refuses such text, so a frame of it would be lost there.
  const std::string bad = "caf\xC3";
  const WireError expected(WireError::Encode{"text is not valid UTF-8"});
  for (const auto& framed : {encode_input_event_frame(InputEvent{InputEvent::Clipboard{bad}}),
                             encode_input_event_frame(InputEvent{InputEvent::InsertText{bad}}),
                             encode_host_event_frame(HostEvent{HostEvent::Clipboard{bad}})}) {
    ASSERT_FALSE(framed.ok());
    EXPECT_EQ(framed.error(), expected);
  }
  EXPECT_EQ(expected.to_string(), "compact encoding failed: text is not valid UTF-8");
  EXPECT_TRUE(encode_input_event_frame(InputEvent{InputEvent::Clipboard{"caf\xC3\xA9"}}).ok());
}

TEST(Wire, BareImeStateFrames) {
  const ImeStateEvent state{ImeLayout::Korean, 1};
  auto frame = encode_ime_state_event_frame(state);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, bytes({0x00, 0x00, 0x00, 0x02, 0x01, 0x01}));
  EXPECT_EQ(*decode_ime_state_event_frame(ByteView(*frame)), state);
  // The bare form is the payload alone, and its size is known up front.
  EXPECT_EQ(protocol::encode_ime_state_event(state), bytes({0x01, 0x01}));
  EXPECT_EQ(protocol::encoded_size(state), 2u);
  EXPECT_EQ(protocol::encoded_size(ImeStateEvent{ImeLayout::English, 300}), 3u);
}

// The names tell the two forms apart: a frame handed to the bare decoder is
// the caller's error, but the framed decoder refuses a bare message.
TEST(Wire, FramedDecodersRefuseBareMessages) {
  const InputEvent ping{InputEvent::Ping{300}};
  const Bytes bare = protocol::encode_input_event_payload(ping);
  EXPECT_FALSE(decode_input_event_frame(ByteView(bare)).ok());
  EXPECT_EQ(*decode_input_event_frame(ByteView(*encode_input_event_frame(ping))), ping);
  EXPECT_EQ(*protocol::decode_input_event(ByteView(bare)), ping);
  const Bytes bare_state = protocol::encode_ime_state_event({ImeLayout::Korean, 7});
  EXPECT_FALSE(decode_ime_state_event_frame(ByteView(bare_state)).ok());
}

TEST(Wire, HostEventsRoundTripThroughFrames) {
  for (const HostEvent& e : {HostEvent{ImeStateEvent{ImeLayout::English, 9}}, HostEvent{HostEvent::Clipboard{"복사"}},
                             HostEvent{protocol::CursorShape{3, bytes({1, 2, 3}), 1, 1, 0, 0}},
                             HostEvent{HostEvent::CursorPosition{10, 20, true}}}) {
    auto frame = encode_host_event_frame(e);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(*decode_host_event_frame(ByteView(*frame)), e);
  }
}

}  // namespace
}  // namespace lumaphore::network::wire
