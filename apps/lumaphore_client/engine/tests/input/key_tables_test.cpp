// Conversion tables and parsers of the input calls.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "input/sends.hpp"

namespace lumaphore::engine::input {
namespace {

using protocol::ImeLayout;

// Calls the lookup tables and text parsers of the input calls directly, with no session, clock or
// fixture, so a failure here lies in a conversion and not in the sending of events. The two key
// tables are compared with expected scan codes, where an empty optional means that no key exists.
// The mouse and input-method parsers are checked for both their values and their exact error
// texts, and the coordinate conversion for its limits and rounding. The tests share no state and
// need no order.
TEST(UsbHidTable, EveryUsageHasItsCodeOrNone) {
  struct Row {
    std::uint16_t usage;
    std::optional<std::uint16_t> code;
  };
  // The mapping is not one to one: 0x28 and 0x58 both give 0x1C, and 0x38 and 0x54 both give 0x35,
  // so a scan code cannot be turned back into its usage. The right-hand modifiers 0xE4 and 0xE6
  // give the left-hand codes 0x1D and 0x38 with 0x80 added.
  const Row rows[] = {
      {0x00, std::nullopt}, {0x03, std::nullopt}, {0x04, 0x1E}, {0x05, 0x30}, {0x06, 0x2E}, {0x07, 0x20},
      {0x08, 0x12},         {0x09, 0x21},         {0x0A, 0x22}, {0x0B, 0x23}, {0x0C, 0x17}, {0x0D, 0x24},
      {0x0E, 0x25},         {0x0F, 0x26},         {0x10, 0x32}, {0x11, 0x31}, {0x12, 0x18}, {0x13, 0x19},
      {0x14, 0x10},         {0x15, 0x13},         {0x16, 0x1F}, {0x17, 0x14}, {0x18, 0x16}, {0x19, 0x2F},
      {0x1A, 0x11},         {0x1B, 0x2D},         {0x1C, 0x15}, {0x1D, 0x2C}, {0x1E, 0x02}, {0x1F, 0x03},
      {0x25, 0x09},         {0x26, 0x0A},         {0x27, 0x0B}, {0x28, 0x1C}, {0x29, 0x01}, {0x2A, 0x0E},
      {0x2B, 0x0F},         {0x2C, 0x39},         {0x2D, 0x0C}, {0x2E, 0x0D}, {0x2F, 0x1A}, {0x30, 0x1B},
      {0x31, 0x2B},         {0x32, std::nullopt}, {0x33, 0x27}, {0x34, 0x28}, {0x35, 0x29}, {0x36, 0x33},
      {0x37, 0x34},         {0x38, 0x35},         {0x39, 0x3A}, {0x3A, 0x3B}, {0x3B, 0x3C}, {0x42, 0x43},
      {0x43, 0x44},         {0x44, 0x57},         {0x45, 0x58}, {0x46, std::nullopt}, {0x47, std::nullopt},
      {0x48, std::nullopt}, {0x49, 0x52},         {0x4A, 0x47}, {0x4B, 0x49}, {0x4C, 0x53}, {0x4D, 0x4F},
      {0x4E, 0x51},         {0x4F, 0x4D},         {0x50, 0x4B}, {0x51, 0x50}, {0x52, 0x48}, {0x53, std::nullopt},
      {0x54, 0x35},         {0x55, 0x37},         {0x56, 0x4A}, {0x57, 0x4E}, {0x58, 0x1C}, {0x59, std::nullopt},
      {0x62, std::nullopt}, {0x65, std::nullopt}, {0x68, std::nullopt}, {0xDF, std::nullopt}, {0xE0, 0x1D},
      {0xE1, 0x2A},         {0xE2, 0x38},         {0xE3, 0x5B}, {0xE4, 0x9D}, {0xE5, 0x36}, {0xE6, 0xB8},
      {0xE7, 0x5C},         {0xE8, std::nullopt}, {0xFFFF, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(usb_hid_to_windows_scan(row.usage), row.code) << std::hex << row.usage;

  // The rows catch a wrong code; this sweep catches a mapping that no row lists. The counter is
  // wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the loop would not end.
  int mapped = 0;
  for (unsigned u = 0; u <= 0xFFFF; ++u) mapped += usb_hid_to_windows_scan(static_cast<std::uint16_t>(u)).has_value();
  // The groups add up to 88, so a key added to the table must be added to this sum as well.
  EXPECT_EQ(mapped, 26 + 10 + 17 + 12 + 10 + 5 + 8) << "letters, digits, editing and punctuation, F keys, "
                                                       "navigation and arrows, keypad, modifiers";
}

TEST(TextKeyTable, LettersDigitsSpaceAndErasingOnly) {
  struct Row {
    char c;
    std::optional<std::uint16_t> code;
  };
  // Upper and lower case share one code ('a' and 'A' are both 0x1E), so the table loses the case
  // of a letter. '\xC3' is a lead byte of UTF-8 text and stands for characters outside ASCII,
  // which have no key here.
  const Row rows[] = {
      {'a', 0x1E}, {'A', 0x1E}, {'z', 0x2C}, {'Z', 0x2C}, {'h', 0x23}, {'i', 0x17}, {'1', 0x02},
      {'9', 0x0A}, {'0', 0x0B}, {' ', 0x39}, {'\b', 0x0E}, {'\x7F', 0x0E}, {'!', std::nullopt},
      {'\n', std::nullopt}, {'\t', std::nullopt}, {'-', std::nullopt}, {'\xC3', std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(text_key_scan(row.c), row.code) << int(row.c);
}

TEST(Parsers, MouseKindsAndButtonsAreTrimmedAndFolded) {
  EXPECT_EQ(parse_mouse_kind("move").value(), MouseKind::Move);
  EXPECT_EQ(parse_mouse_kind(" Button_Down ").value(), MouseKind::Down);
  EXPECT_EQ(parse_mouse_kind("DOWN").value(), MouseKind::Down);
  // The three bytes are U+3000, the ideographic space, in UTF-8; trimming has to work on whole
  // code points to remove it.
  EXPECT_EQ(parse_mouse_kind("\xE3\x80\x80up\t").value(), MouseKind::Up) << "Unicode white space is trimmed";
  EXPECT_EQ(parse_mouse_kind("button_up").value(), MouseKind::Up);
  EXPECT_EQ(parse_mouse_kind("Scroll").value(), MouseKind::Scroll);
  // The error carries the text after trimming and folding, so " Drag " is reported as "drag".
  EXPECT_EQ(parse_mouse_kind(" Drag ").error(), "unknown mouse kind: drag");
  EXPECT_EQ(parse_mouse_kind("").error(), "unknown mouse kind: ");

  EXPECT_EQ(parse_mouse_button("left").value(), MouseButton::Left);
  EXPECT_EQ(parse_mouse_button(" RIGHT").value(), MouseButton::Right);
  EXPECT_EQ(parse_mouse_button("CENTER").value(), MouseButton::Middle);
  EXPECT_EQ(parse_mouse_button("middle").value(), MouseButton::Middle);
  EXPECT_EQ(parse_mouse_button("").error(), "unknown mouse button: ");
  EXPECT_EQ(parse_mouse_button("Ünk").error(), "unknown mouse button: Ünk") << "only A-Z are folded";
}

TEST(Parsers, InputMethodCommands) {
  EXPECT_EQ(parse_ime_command("toggle").value(), ImeCommand::toggle());
  EXPECT_EQ(parse_ime_command(" TOGGLE\n").value(), ImeCommand::toggle());
  EXPECT_EQ(parse_ime_command(" SET:Korean ").value(), ImeCommand::switch_to(ImeLayout::Korean));
  EXPECT_EQ(parse_ime_command("set:english").value(), ImeCommand::switch_to(ImeLayout::English));
  EXPECT_EQ(parse_ime_command("set:japanese").value(), ImeCommand::switch_to(ImeLayout::Japanese));
  // Trimming covers the command as a whole, before "set:" is split off. The space after the colon
  // stays in the layout name, which makes two spaces in the message.
  EXPECT_EQ(parse_ime_command("set: korean").error(), "unknown layout:  korean") << "the rest keeps its space";
  EXPECT_EQ(parse_ime_command("set:").error(), "unknown layout: ");
  EXPECT_EQ(parse_ime_command("set:cycle").error(), "unknown layout: cycle");
  EXPECT_EQ(parse_ime_command("Switch").error(), "unknown ime command: switch");
  EXPECT_EQ(parse_ime_command("cycle").error(), "unknown ime command: cycle");
}

TEST(Parsers, PointerCoordinatesClampAndRoundHalfAway) {
  struct Row {
    double v;
    std::uint16_t want;
  };
  // A value is clamped to 0..1 and scaled by 65535: 0.5 gives 32767.5 and rounds up to 32768,
  // while 0.4 / 65535 scales back to 0.4 and gives 0. NaN needs its own row because it compares
  // false with both limits; it must come out as 0.
  const Row rows[] = {
      {0.0, 0},        {-0.5, 0},       {std::nan(""), 0}, {1.0, 65535},
      {1.2, 65535},    {0.5, 32768},    {std::numeric_limits<double>::infinity(), 65535},
      {-std::numeric_limits<double>::infinity(), 0}, {1.0 / 65535.0, 1}, {0.4 / 65535.0, 0},
      {0.1, 6554},
  };
  for (const auto& row : rows) EXPECT_EQ(pointer_coordinate(row.v), row.want) << row.v;
}

}  // namespace
}  // namespace lumaphore::engine::input
