// What the development hosts send and show: key names, caption text, the
// cursor images and the tone.

#include <gtest/gtest.h>

#include <cstring>

#include "font.hpp"
#include "lumaphore/dev_stack/dev_stack.hpp"
#include "lumaphore/network/wire.hpp"
#include "host_feeds.hpp"
#include "picture.hpp"

namespace lumaphore::dev_stack {
namespace {

// Each event is encoded to its wire frame first, so the log line is built from the bytes a host
// receives and the test covers encoding and decoding together.
TEST(InputLog, OneLinePerEventWithItsChannel) {
  using protocol::InputEvent;
  // Fields are separated by tabs, and the scan code is lower-case hex without a prefix, so 0x1E
  // gives "1e". The trailing 7 of the key and mouse events shows up nowhere in the line, and
  // neither does the clipboard text "x".
  const struct {
    InputEvent event;
    const char* channel;
    const char* line;
  } cases[] = {
      {InputEvent{protocol::ScanCodeEvent{0x1E, protocol::KeyDirection::Down, protocol::kModShift, 7}}, "ctrl",
       "Studio desktop\tctrl\tkey\t1e\tdown\t1"},
      {InputEvent{protocol::ScanCodeEvent{0x9D, protocol::KeyDirection::Up, 0, 7}}, "ctrl",
       "Studio desktop\tctrl\tkey\t9d\tup\t0"},
      {InputEvent{protocol::MouseEvent{protocol::MouseKind::Move, 0, 65535, protocol::MouseButton::Left, 0, 0, 7}},
       "ptr", "Studio desktop\tptr\tmouse\tmove\t0\t65535\tleft\t0\t0"},
      {InputEvent{protocol::MouseEvent{protocol::MouseKind::Scroll, 100, 200, protocol::MouseButton::Middle, -1, 3, 7}},
       "ctrl", "Studio desktop\tctrl\tmouse\tscroll\t100\t200\tmiddle\t-1\t3"},
      {InputEvent{protocol::ImeCommand::toggle()}, "ctrl", "Studio desktop\tctrl\time\ttoggle"},
      {InputEvent{protocol::ImeCommand::switch_to(protocol::ImeLayout::Korean)}, "ctrl",
       "Studio desktop\tctrl\time\tset\tkorean"},
      {InputEvent{protocol::ImeCommand::cycle()}, "ctrl", "Studio desktop\tctrl\time\tcycle"},
      {InputEvent{InputEvent::Clipboard{"x"}}, "ctrl", "Studio desktop\tctrl\tother\t4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto frame = network::wire::encode_input_event_frame(c.event);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(input_log_line("Studio desktop", c.channel, *frame), c.line);
  }
  // Bytes that do not decode still produce a line, so a bad frame stays visible in the log.
  EXPECT_EQ(input_log_line("h", "ctrl", {0xFF, 0x00}), "h\tctrl\tother\tundecodable");
}

TEST(KeyName, NamesScanCodesWithTheirModifiers) {
  using protocol::KeyDirection;
  // Modifiers come as prefixes in a fixed order, CMD before SHIFT, however the bits were combined.
  // A modifier key gets no prefix for itself: 0x1D with the control bit is "CTRL", not
  // "CTRL+CTRL". Codes without a name fall back to two upper-case hex digits.
  const struct {
    std::uint16_t scan;
    std::uint8_t modifiers;
    const char* name;
  } cases[] = {
      {0x1E, 0, "A"},
      {0x02, 0, "1"},
      {0x1C, 0, "ENTER"},
      {0x39, 0, "SPACE"},
      {0x48, 0, "UP"},
      {0x58, 0, "F12"},
      {0x2E, protocol::kModControl, "CTRL+C"},
      {0x1E, protocol::kModShift | protocol::kModCommand, "CMD+SHIFT+A"},
      {0x1D, protocol::kModControl, "CTRL"},  // the modifier key itself
      {0x9D, 0, "CTRL"},
      {0xB8, 0, "ALT"},
      {0x5B, 0, "CMD"},
      {0x00, 0, "0X00"},
      {0x7F, 0, "0X7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_name(protocol::ScanCodeEvent{c.scan, KeyDirection::Down, c.modifiers, 0}), c.name) << c.scan;
  }
}

TEST(CaptionText, KeepsAsciiAndSpellsOutTheRest) {
  EXPECT_EQ(caption_text("hello", 16), "hello");
  EXPECT_EQ(caption_text("a\tb", 16), "a b");
  // The three bytes carry 0xD, 0x15 and 0x1C, which join as 0xD000 + 0x540 + 0x1C = 0xD55C.
  EXPECT_EQ(caption_text("\xED\x95\x9C", 16), "U+D55C");  // a Hangul syllable
  // All four bytes count as one character, so the "!" behind them survives.
  EXPECT_EQ(caption_text("\xF0\x9F\x98\x80!", 16), "U+1F600!");
  EXPECT_EQ(caption_text("abcdefghij", 4), "abcd");
  EXPECT_EQ(caption_text("\xE0", 16), "U+0000");  // cut short: no read past the end
}

TEST(Font, DrawsGlyphsAndFallsBackForUnknownCharacters) {
  EXPECT_TRUE(glyph_pixel('1', 2, 0));
  EXPECT_FALSE(glyph_pixel(' ', 2, 3));
  EXPECT_EQ(glyph_pixel('a', 0, 3), glyph_pixel('A', 0, 3));
  // Compares the whole cell, since a single pixel could match by chance.
  for (int row = 0; row < kGlyphHeight; ++row) {
    for (int col = 0; col < kGlyphWidth; ++col) EXPECT_EQ(glyph_pixel('~', col, row), glyph_pixel('?', col, row));
  }
  // The first column past the right edge and a negative row both read as unset rather than
  // indexing outside the glyph.
  EXPECT_FALSE(glyph_pixel('A', kGlyphWidth, 0));
  EXPECT_FALSE(glyph_pixel('A', 0, -1));
}

// PNG stores its integers big-endian. The caller must make sure that at + 3 lies inside the
// vector, as nothing is checked here.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(CursorShape, EachShapeIsAWholePngOfItsSize) {
  for (int i = 0; i < kCursorShapes; ++i) {
    const auto shape = cursor_shape(i);
    ASSERT_TRUE(shape.image);
    const auto& png = *shape.image;
    // Signature (8), IHDR chunk (25) and IEND chunk (12) make 45 bytes. Being longer than that
    // also keeps the fixed offsets read below, up to byte 40, in bounds.
    ASSERT_GT(png.size(), 8u + 25 + 12);
    EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1A\n", 8), 0);
    EXPECT_EQ(std::memcmp(&png[12], "IHDR", 4), 0);
    EXPECT_EQ(be32(png, 16), shape.width);
    EXPECT_EQ(be32(png, 20), shape.height);
    // The file ends with the chunk type and a four-byte CRC, so the type starts eight bytes from
    // the end.
    EXPECT_EQ(std::memcmp(&png[png.size() - 8], "IEND", 4), 0);
    // IDAT holds a zlib stream of stored blocks: header, then 24 rows of 1 + 24 * 4 bytes.
    const std::uint32_t idat = be32(png, 33);
    EXPECT_EQ(std::memcmp(&png[37], "IDAT", 4), 0);
    // 2 bytes of zlib header, 5 of block header, 24 * 97 = 2328 of pixels with a filter byte per
    // row, and 4 of checksum: 2339. This holds only for a 24 by 24 RGBA image in one stored block.
    EXPECT_EQ(idat, 2u + 5 + 24 * (1 + 24 * 4) + 4);
    EXPECT_EQ(shape.id, static_cast<std::uint64_t>(i + 1));
    EXPECT_LE(shape.hotspot_x, shape.width);
  }
  // One past the last index comes round to the first shape.
  EXPECT_EQ(cursor_shape(kCursorShapes).id, cursor_shape(0).id);
}

TEST(TonePacket, IsTwentyMillisecondsOfStereoAdpcmBeepingThenSilent) {
  const auto beep = tone_packet(0);
  EXPECT_EQ(beep.format, protocol::AudioFormat::ImaAdpcmStereo);
  // Four bytes a frame: two channels of 16-bit samples.
  ASSERT_EQ(protocol::adpcm_decoded_size(beep.data.size()), std::size_t(kToneFramesPerPacket) * 4);
  const auto pcm = protocol::adpcm_decode_stereo(beep.data);
  int loud = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // Samples are little-endian, and the cast restores the sign: 0x48, 0xF4 is 62536 unsigned and
    // becomes -3000.
    const auto s = static_cast<std::int16_t>(pcm[i] | pcm[i + 1] << 8);
    loud += (s > 3000 || s < -3000) ? 1 : 0;
  }
  // A loose bound, because a tone also passes through zero and ADPCM is lossy.
  EXPECT_GT(loud, 100);
  // Decoded from its own data alone, so silence cannot depend on an earlier packet's decoder
  // state.
  const auto quiet = protocol::adpcm_decode_stereo(tone_packet(50).data);
  for (auto byte : quiet) ASSERT_EQ(byte, 0);
}

}  // namespace
}  // namespace lumaphore::dev_stack
