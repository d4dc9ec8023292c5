/*
 * Checks the tables that turn Mac key codes into Windows set-1 scan codes and back, and the X11
 * table that leads into them. Walks over the code ranges count the hits, so a stray or lost entry
 * shows. The two directions are not mirror images: two Mac keys share scan code 0x1C, and an
 * extended key can be named by more than one scan code. The last test chains X11 code, Mac code
 * and scan code.
 */
#include <gtest/gtest.h>

#include <optional>

#include "lumaphore/input/key_tables.hpp"
#include "lumaphore/platform/keytap/x11_keys.hpp"

namespace lumaphore::input {
namespace {

TEST(KeyTables, MacToScanCoversExactlyTheListedKeys) {
  int mapped = 0;
  // The counter is wider than the codes: a std::uint16_t would wrap to 0 before reaching 0x10000
  // and the loop would not end.
  for (unsigned k = 0; k < 0x10000; ++k) {
    if (mac_vkey_to_windows_scan(static_cast<std::uint16_t>(k))) ++mapped;
  }
  EXPECT_EQ(mapped, 82);
  for (std::uint16_t k : {10, 52, 57, 63, 64, 75, 77, 87, 95, 102, 105, 110, 114, 127, 200, 0xFFFF}) {
    EXPECT_FALSE(mac_vkey_to_windows_scan(k)) << k;
  }
}

TEST(KeyTables, ReverseHas94EntriesAndRoundTrips) {
  int entries = 0;
  for (unsigned s = 0; s < 0x10000; ++s) {
    auto mac = windows_scan_to_mac_vkey(static_cast<std::uint16_t>(s));
    if (!mac) continue;
    ++entries;
    // Every scan code that maps back comes out of the forward table again,
    // the E0 forms as their plain (or bit-7) codes.
    auto again = mac_vkey_to_windows_scan(*mac);
    ASSERT_TRUE(again) << std::hex << s;
    // An E0 form returns as its shorter code, 0xE048 to 126 to 0x48, so equality is asked just of
    // codes below 0x100.
    if (s < 0x100) {
      EXPECT_EQ(*again, s) << std::hex << s;
    }
  }
  // 82 Mac keys give 81 different codes, as 36 and 76 share 0x1C; the 13 E0 forms make 94.
  EXPECT_EQ(entries, 94);
  for (std::uint16_t mac = 0; mac < 127; ++mac) {
    auto scan = mac_vkey_to_windows_scan(mac);
    // 76 sends 0x1C, which maps back to 36, so the round trip cannot hold for it.
    if (!scan || mac == 76) continue;
    EXPECT_EQ(windows_scan_to_mac_vkey(*scan), mac) << mac;
  }
}

TEST(KeyTables, WorkedExamples) {
  struct Case {
    std::uint16_t scan;
    std::optional<std::uint16_t> mac;
  };
  // Dropping the E0 prefix would not do: 0xE01C maps to nothing although 0x1C is 36, and 0xE01D is
  // the right Control, 62, not the left one.
  for (const Case& c : {Case{0xE048, 126}, Case{0x48, 126}, Case{0x1C, 36}, Case{0x3A, std::nullopt},
                        Case{0xE01D, 62}, Case{0x9D, 62}, Case{0xE038, 61}, Case{0xB8, 61}, Case{0xE05B, 55},
                        Case{0xE05C, 54}, Case{0xE053, 117}, Case{0xE052, std::nullopt}, Case{0xE01C, std::nullopt}}) {
    EXPECT_EQ(windows_scan_to_mac_vkey(c.scan), c.mac) << std::hex << c.scan;
  }
  EXPECT_EQ(mac_vkey_to_windows_scan(76), 0x1C);  // keypad Enter sends Return's code
  EXPECT_EQ(mac_vkey_to_windows_scan(0), 0x1E);
  EXPECT_EQ(mac_vkey_to_windows_scan(61), 0xB8);
  EXPECT_EQ(mac_vkey_to_windows_scan(62), 0x9D);
}

// The E0-prefixed forms of the extended keys name the same keys as the plain
// (or bit-7) codes the capture sends for them.
TEST(KeyTables, ExtendedFormsNameTheKeysOfTheirPlainCodes) {
  struct Case {
    std::uint16_t e0;
    std::uint16_t mac;
    std::uint16_t sent;
  };
  // Right Control and right Option are sent with bit 7 set, 0x1D + 0x80 = 0x9D and 0x38 + 0x80 =
  // 0xB8, since the bare codes belong to the left keys. The others are sent as their low byte.
  const Case cases[] = {
      {0xE01D, 62, 0x9D}, {0xE038, 61, 0xB8}, {0xE047, 115, 0x47}, {0xE048, 126, 0x48}, {0xE049, 116, 0x49},
      {0xE04B, 123, 0x4B}, {0xE04D, 124, 0x4D}, {0xE04F, 119, 0x4F}, {0xE050, 125, 0x50}, {0xE051, 121, 0x51},
      {0xE053, 117, 0x53}, {0xE05B, 55, 0x5B}, {0xE05C, 54, 0x5C},
  };
  int extended = 0;
  for (unsigned s = 0x100; s < 0x10000; ++s) {
    if (windows_scan_to_mac_vkey(static_cast<std::uint16_t>(s))) ++extended;
  }
  // The count shows that the list is complete: a new E0 entry in the table fails here until it is
  // added to cases.
  EXPECT_EQ(extended, static_cast<int>(std::size(cases)));
  for (const Case& c : cases) {
    EXPECT_EQ(windows_scan_to_mac_vkey(c.e0), c.mac) << std::hex << c.e0;
    EXPECT_EQ(windows_scan_to_mac_vkey(c.sent), c.mac) << std::hex << c.sent;
    EXPECT_EQ(mac_vkey_to_windows_scan(c.mac), c.sent) << c.mac;
  }
}

// Every key of a standard 105-key PC keyboard, by its Linux input key number,
// with the set-1 code the host must receive (none for keys the host gets no
// code for). Independent of both tables: the X11 table and the Mac table must
// compose to these.
TEST(KeyTables, X11KeysComposeToSet1ForAStandardPcKeyboard) {
  struct Key {
    unsigned linux_key;
    std::optional<std::uint16_t> set1;
    const char* name;
  };
  // Up sends 0x48 but keypad 8 has none: set 1 tells them apart by the E0 prefix alone, and the
  // code sent has no prefix.
  const Key keys[] = {
      {1, 0x01, "Esc"}, {59, 0x3B, "F1"}, {60, 0x3C, "F2"}, {61, 0x3D, "F3"}, {62, 0x3E, "F4"},
      {63, 0x3F, "F5"}, {64, 0x40, "F6"}, {65, 0x41, "F7"}, {66, 0x42, "F8"}, {67, 0x43, "F9"},
      {68, 0x44, "F10"}, {87, 0x57, "F11"}, {88, 0x58, "F12"},
      {99, std::nullopt, "PrintScreen"}, {70, std::nullopt, "ScrollLock"}, {119, std::nullopt, "Pause"},
      {41, 0x29, "`"}, {2, 0x02, "1"}, {3, 0x03, "2"}, {4, 0x04, "3"}, {5, 0x05, "4"}, {6, 0x06, "5"},
      {7, 0x07, "6"}, {8, 0x08, "7"}, {9, 0x09, "8"}, {10, 0x0A, "9"}, {11, 0x0B, "0"}, {12, 0x0C, "-"},
      {13, 0x0D, "="}, {14, 0x0E, "Backspace"},
      {15, 0x0F, "Tab"}, {16, 0x10, "Q"}, {17, 0x11, "W"}, {18, 0x12, "E"}, {19, 0x13, "R"}, {20, 0x14, "T"},
      {21, 0x15, "Y"}, {22, 0x16, "U"}, {23, 0x17, "I"}, {24, 0x18, "O"}, {25, 0x19, "P"}, {26, 0x1A, "["},
      {27, 0x1B, "]"}, {43, 0x2B, "\\"},
      {58, std::nullopt, "CapsLock"}, {30, 0x1E, "A"}, {31, 0x1F, "S"}, {32, 0x20, "D"}, {33, 0x21, "F"},
      {34, 0x22, "G"}, {35, 0x23, "H"}, {36, 0x24, "J"}, {37, 0x25, "K"}, {38, 0x26, "L"}, {39, 0x27, ";"},
      {40, 0x28, "'"}, {28, 0x1C, "Enter"},
      {42, 0x2A, "LShift"}, {86, std::nullopt, "102nd"}, {44, 0x2C, "Z"}, {45, 0x2D, "X"}, {46, 0x2E, "C"},
      {47, 0x2F, "V"}, {48, 0x30, "B"}, {49, 0x31, "N"}, {50, 0x32, "M"}, {51, 0x33, ","}, {52, 0x34, "."},
      {53, 0x35, "/"}, {54, 0x36, "RShift"},
      {29, 0x1D, "LCtrl"}, {125, 0x5B, "LMeta"}, {56, 0x38, "LAlt"}, {57, 0x39, "Space"}, {100, 0xB8, "RAlt"},
      {126, 0x5C, "RMeta"}, {127, std::nullopt, "Menu"}, {97, 0x9D, "RCtrl"},
      {110, std::nullopt, "Insert"}, {102, 0x47, "Home"}, {104, 0x49, "PageUp"}, {111, 0x53, "Delete"},
      {107, 0x4F, "End"}, {109, 0x51, "PageDown"},
      {103, 0x48, "Up"}, {105, 0x4B, "Left"}, {108, 0x50, "Down"}, {106, 0x4D, "Right"},
      {69, std::nullopt, "NumLock"}, {98, std::nullopt, "KP/"}, {55, std::nullopt, "KP*"}, {74, std::nullopt, "KP-"},
      {71, std::nullopt, "KP7"}, {72, std::nullopt, "KP8"}, {73, std::nullopt, "KP9"}, {78, std::nullopt, "KP+"},
      {75, std::nullopt, "KP4"}, {76, std::nullopt, "KP5"}, {77, std::nullopt, "KP6"},
      {79, std::nullopt, "KP1"}, {80, std::nullopt, "KP2"}, {81, std::nullopt, "KP3"}, {96, 0x1C, "KPEnter"},
      {82, std::nullopt, "KP0"}, {83, std::nullopt, "KP."},
  };
  EXPECT_EQ(std::size(keys), 105u);
  for (const Key& k : keys) {
    // X11 key codes are the Linux numbers plus 8: A is 30, X11 38, Mac 0, scan code 0x1E.
    auto mac = platform::keytap::x11_keycode_to_mac(k.linux_key + 8);
    // A key without a scan code must still have a Mac code, so a gap in the X11 table cannot pass
    // for an intended none.
    ASSERT_TRUE(mac) << k.name << " has no Mac key code";
    EXPECT_EQ(mac_vkey_to_windows_scan(*mac), k.set1) << k.name;
  }
  // X11 codes start at 8, so 0 and 7 must miss.
  EXPECT_FALSE(platform::keytap::x11_keycode_to_mac(0));
  EXPECT_FALSE(platform::keytap::x11_keycode_to_mac(7));
  EXPECT_FALSE(platform::keytap::x11_keycode_to_mac(255));
}

}  // namespace
}  // namespace lumaphore::input
