/*
 * Pins the wire format of input and host events from both sides: fixed byte tables tie the encoder
 * and decoder to exact layouts, and round trips cover the values the tables leave out. A payload
 * starts with a variant index, followed by the fields in declaration order, with integers as
 * varints of seven bits per byte, low bits first. Input and host events number their variants
 * separately, so the same leading byte means different things to the two decoders. Malformed
 * inputs are matched to the exact error, not just to failure.
 */
#include <gtest/gtest.h>

#include "lumaphore/protocol/input.hpp"
#include "test_bytes.hpp"

namespace lumaphore::protocol {
namespace {

using test::bytes;

// Takes the fields in wire order, so a call reads in the same sequence as the bytes it should
// produce.
InputEvent mouse(MouseKind kind, std::uint16_t x, std::uint16_t y, MouseButton button, std::int32_t sx,
                 std::int32_t sy, std::uint64_t ts) {
  return InputEvent{InputEvent::Mouse{kind, x, y, button, sx, sy, ts}};
}

TEST(Messages, WorkedExamplesEncodeByteForByte) {
  struct Case {
    const char* name;
    InputEvent event;
    Bytes expected;
  };
  // Viewport 1920 is 15 * 128 + 0, hence 80 0F, and 1080 is 8 * 128 + 56, hence B8 08. Scroll
  // amounts are signed and zigzag-coded first, so the -2 of the mouse case becomes 3 and takes one
  // byte.
  const std::vector<Case> cases = {
      {"ping 300", InputEvent{InputEvent::Ping{300}}, bytes({0x06, 0xAC, 0x02})},
      {"ime switch to korean", InputEvent{InputEvent::Ime::switch_to(ImeLayout::Korean)}, bytes({0x01, 0x01, 0x01})},
      {"viewport", InputEvent{InputEvent::Viewport{1920, 1080, 200}},
       bytes({0x05, 0x80, 0x0F, 0xB8, 0x08, 0xC8, 0x01})},
      {"stream preferences",
       InputEvent{InputEvent::StreamPreferences{VideoQualityMode::AutoQuality, AudioQualityPreference::Auto}},
       bytes({0x09, 0x02, 0x00})},
      {"mouse down", mouse(MouseKind::Down, 32768, 300, MouseButton::Right, 0, -2, 5),
       bytes({0x02, 0x01, 0x80, 0x80, 0x02, 0xAC, 0x02, 0x01, 0x00, 0x03, 0x05})},
      {"empty clipboard", InputEvent{InputEvent::Clipboard{""}}, bytes({0x04, 0x00})},
      {"pointer opt-in", InputEvent{InputEvent::PointerOptIn{}}, bytes({0x07})},
      {"key", InputEvent{InputEvent::ScanCode{0xE04B, KeyDirection::Up, kModShift | kModCommand, 1}},
       bytes({0x00, 0xCB, 0xC0, 0x03, 0x01, 0x09, 0x01})},
  };
  for (const auto& c : cases) {
    Bytes got = encode_input_event_payload(c.event);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(encoded_size(c.event), c.expected.size()) << c.name;
    // Decodes the table's bytes, not the encoder's output, so a fault in the encoder cannot hide
    // one in the decoder. The ASSERT below leaves the test before a failed result is dereferenced.
    auto back = decode_input_event(ByteView(c.expected));
    ASSERT_TRUE(back.ok()) << c.name << ": " << describe(back.error());
    EXPECT_EQ(*back, c.event) << c.name;
  }

  // Index 04 is a cursor position here but a clipboard among input events. 65535 needs three
  // bytes: 127 + 127 * 128 + 3 * 16384.
  const HostEvent position{HostEvent::CursorPosition{65535, 0, true}};
  const Bytes expected = bytes({0x04, 0xFF, 0xFF, 0x03, 0x00, 0x01});
  EXPECT_EQ(encode_host_event_payload(position), expected);
  EXPECT_EQ(*decode_host_event(ByteView(expected)), position);
}

// A round trip alone would also pass if both directions shared the same mistake, so a new variant
// needs a byte example above as well as an entry here.
TEST(Messages, EveryVariantRoundTrips) {
  const std::vector<InputEvent> inputs = {
      InputEvent{ScanCodeEvent{0x1E, KeyDirection::Down, 0xFF, ~std::uint64_t{0}}},
      InputEvent{ImeCommand::toggle()},
      InputEvent{ImeCommand::cycle()},
      InputEvent{ImeCommand::switch_to(ImeLayout::Japanese)},
      mouse(MouseKind::Scroll, 65535, 65535, MouseButton::Middle, INT32_MIN, INT32_MAX, 1700000000000000),
      InputEvent{InputEvent::Reserved3{}},
      InputEvent{InputEvent::Clipboard{"안녕하세요 clipboard 😀"}},
      InputEvent{InputEvent::Viewport{0xFFFFFFFF, 0, 0xFFFF}},
      InputEvent{InputEvent::Ping{0}},
      InputEvent{InputEvent::PointerOptIn{}},
      InputEvent{InputEvent::InsertText{"한"}},
      InputEvent{StreamPreferences{VideoQualityMode::HighQuality, AudioQualityPreference::DataSaver}},
  };
  for (const auto& e : inputs) {
    Bytes b = encode_input_event_payload(e);
    EXPECT_EQ(b.size(), encoded_size(e)) << e.index();
    EXPECT_EQ(*decode_input_event(ByteView(b)), e) << e.index();
  }
  // The cursor appears with and without an image. Its four image bytes are no complete PNG: the
  // codec carries them as plain data.
  const std::vector<HostEvent> hosts = {
      HostEvent{HostEvent::ImeState{ImeLayout::Korean, 1700000000000000}},
      HostEvent{HostEvent::Clipboard{"text"}},
      HostEvent{HostEvent::Pong{123456789}},
      HostEvent{HostEvent::Cursor{7, bytes({0x89, 'P', 'N', 'G'}), 32, 32, 4, 5}},
      HostEvent{CursorShape{8, std::nullopt, 16, 16, 0, 0}},
      HostEvent{HostEvent::CursorPosition{1, 2, false}},
  };
  for (const auto& e : hosts) {
    Bytes b = encode_host_event_payload(e);
    EXPECT_EQ(b.size(), encoded_size(e)) << e.index();
    EXPECT_EQ(*decode_host_event(ByteView(b)), e) << e.index();
  }
}

// The 00 after the id marks the missing image and no length follows it, so the next byte is
// already the width, 2. A present image puts 01, a length and its bytes there.
TEST(Messages, CursorWithoutImageGoesStraightToWidth) {
  const HostEvent e{CursorShape{1, std::nullopt, 2, 3, 4, 5}};
  EXPECT_EQ(encode_host_event_payload(e), bytes({0x03, 0x01, 0x00, 0x02, 0x03, 0x04, 0x05}));
}

TEST(Messages, ScrollExtremesSurviveZigzag) {
  // The zeros keep each earlier field to one byte, which fixes scroll_y at offsets 6 to 10. Zigzag
  // maps INT32_MIN to 0xFFFFFFFF, the largest 32-bit value and so the longest varint.
  const InputEvent e = mouse(MouseKind::Scroll, 0, 0, MouseButton::Left, 0, INT32_MIN, 0);
  Bytes b = encode_input_event_payload(e);
  // index, kind, x, y, button, scroll_x, then scroll_y as FF FF FF FF 0F.
  EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 11), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(*decode_input_event(ByteView(b)), e);
}

TEST(Messages, DecoderIgnoresTrailingBytesAndAcceptsLongVarints) {
  // Decoding stops after the last field, so success does not show that the whole buffer was used.
  const Bytes with_tail = bytes({0x06, 0xAC, 0x02, 0xFF, 0xFF});
  EXPECT_EQ(*decode_input_event(ByteView(with_tail)), InputEvent{InputEvent::Ping{300}});
  // A u16 written in three bytes is still a valid u16.
  const Bytes long_scan = bytes({0x00, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00});
  // 80 80 01 is 1 * 16384. The third byte may go up to 03 for a u16; 04 would mean 65536 and is
  // refused in the next test.
  EXPECT_EQ(decode_input_event(ByteView(long_scan))->get_if<ScanCodeEvent>()->scan, 16384);
}

TEST(Messages, MalformedInputIsRejectedByKind) {
  struct Case {
    const char* name;
    Bytes in;
    bool host;
    DecodeError expected;
  };
  // Several inputs end right at the bad byte, such as mouse kind 4, yet expect the specific error:
  // each field must be checked as it is read, before the next is asked for. The huge index,
  // 0xFFFFFFFF, still fits 32 bits, so it is a bad index and not a bad varint.
  const std::vector<Case> cases = {
      {"empty input", bytes({}), false, DecodeError::UnexpectedEnd},
      {"input index 10", bytes({0x0A}), false, DecodeError::BadVariantIndex},
      {"input index huge", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false, DecodeError::BadVariantIndex},
      {"host index 5", bytes({0x05}), true, DecodeError::BadVariantIndex},
      {"ime layout 3", bytes({0x01, 0x01, 0x03}), false, DecodeError::BadVariantIndex},
      {"ime command 3", bytes({0x01, 0x03}), false, DecodeError::BadVariantIndex},
      {"visible 2", bytes({0x04, 0x00, 0x00, 0x02}), true, DecodeError::BadBool},
      {"cursor option 2", bytes({0x03, 0x01, 0x02}), true, DecodeError::BadOptionTag},
      {"scan varint overflow", bytes({0x00, 0x80, 0x80, 0x04, 0x00, 0x00, 0x00}), false, DecodeError::BadVarint},
      {"key direction 2", bytes({0x00, 0x01, 0x02, 0x00, 0x00}), false, DecodeError::BadVariantIndex},
      {"mouse kind 4", bytes({0x02, 0x04}), false, DecodeError::BadVariantIndex},
      {"mouse button 3", bytes({0x02, 0x00, 0x00, 0x00, 0x03}), false, DecodeError::BadVariantIndex},
      {"video mode 4", bytes({0x09, 0x04, 0x00}), false, DecodeError::BadVariantIndex},
      {"audio preference 3", bytes({0x09, 0x00, 0x03}), false, DecodeError::BadVariantIndex},
      {"ping cut short", bytes({0x06, 0xAC}), false, DecodeError::UnexpectedEnd},
      {"text longer than input", bytes({0x04, 0x05, 'a'}), false, DecodeError::UnexpectedEnd},
      {"text bad utf-8", bytes({0x08, 0x02, 0xC0, 0xAF}), false, DecodeError::BadUtf8},
      {"host clipboard bad utf-8", bytes({0x01, 0x01, 0xFF}), true, DecodeError::BadUtf8},
      {"image length beyond input", bytes({0x03, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true,
       DecodeError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    // The flag matters because 05 is a viewport to the input decoder but out of range for the host
    // one.
    DecodeError got = c.host ? decode_host_event(ByteView(c.in)).error() : decode_input_event(ByteView(c.in)).error();
    EXPECT_EQ(got, c.expected) << c.name << ": got " << describe(got);
  }
}

// The bare form has no variant index in front: 01 is the layout and 2A the timestamp 42.
TEST(Messages, BareImeStateRoundTrips) {
  const ImeStateEvent state{ImeLayout::Korean, 42};
  const Bytes b = encode_ime_state_event(state);
  EXPECT_EQ(b, bytes({0x01, 0x2A}));
  EXPECT_EQ(*decode_ime_state_event(ByteView(b)), state);
  EXPECT_EQ(display_name(ImeLayout::Japanese), "Japanese");
  EXPECT_EQ(lower_name(ImeLayout::Korean), "korean");
}

}  // namespace
}  // namespace lumaphore::protocol
