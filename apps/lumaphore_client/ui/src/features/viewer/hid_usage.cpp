#include "lumaphore/app/features/viewer/hid_usage.hpp"

#include <array>
#include <utility>

namespace lumaphore::app {

namespace {

// evdev key code → HID keyboard usage (low 16 bits); the published USB HID
// usage of each key the kernel names.
constexpr std::pair<std::uint16_t, std::uint16_t> kEvdevToHid[] = {
    {1, 0x29},    // Escape
    {2, 0x1E},  {3, 0x1F},  {4, 0x20},  {5, 0x21},  {6, 0x22},  // 1..5
    {7, 0x23},  {8, 0x24},  {9, 0x25},  {10, 0x26}, {11, 0x27},  // 6..0
    {12, 0x2D}, {13, 0x2E}, {14, 0x2A}, {15, 0x2B},  // - = Backspace Tab
    {16, 0x14}, {17, 0x1A}, {18, 0x08}, {19, 0x15}, {20, 0x17},  // Q W E R T
    {21, 0x1C}, {22, 0x18}, {23, 0x0C}, {24, 0x12}, {25, 0x13},  // Y U I O P
    {26, 0x2F}, {27, 0x30}, {28, 0x28}, {29, 0xE0},  // [ ] Enter LeftCtrl
    {30, 0x04}, {31, 0x16}, {32, 0x07}, {33, 0x09}, {34, 0x0A},  // A S D F G
    {35, 0x0B}, {36, 0x0D}, {37, 0x0E}, {38, 0x0F},  // H J K L
    {39, 0x33}, {40, 0x34}, {41, 0x35}, {42, 0xE1}, {43, 0x31},  // ; ' ` LeftShift backslash
    {44, 0x1D}, {45, 0x1B}, {46, 0x06}, {47, 0x19}, {48, 0x05},  // Z X C V B
    {49, 0x11}, {50, 0x10}, {51, 0x36}, {52, 0x37}, {53, 0x38},  // N M , . /
    {54, 0xE5}, {55, 0x55}, {56, 0xE2}, {57, 0x2C}, {58, 0x39},  // RightShift KP* LeftAlt Space CapsLock
    {59, 0x3A}, {60, 0x3B}, {61, 0x3C}, {62, 0x3D}, {63, 0x3E},  // F1..F5
    {64, 0x3F}, {65, 0x40}, {66, 0x41}, {67, 0x42}, {68, 0x43},  // F6..F10
    {69, 0x53}, {70, 0x47},  // NumLock ScrollLock
    {71, 0x5F}, {72, 0x60}, {73, 0x61}, {74, 0x56},  // KP7 KP8 KP9 KP-
    {75, 0x5C}, {76, 0x5D}, {77, 0x5E}, {78, 0x57},  // KP4 KP5 KP6 KP+
    {79, 0x59}, {80, 0x5A}, {81, 0x5B}, {82, 0x62}, {83, 0x63},  // KP1 KP2 KP3 KP0 KP.
    {85, 0x94},  // Zenkaku/Hankaku (Lang5)
    {86, 0x64},  // non-US backslash
    {87, 0x44}, {88, 0x45},  // F11 F12
    {89, 0x87},  // Ro (International1)
    {90, 0x92}, {91, 0x93},  // Katakana (Lang3), Hiragana (Lang4)
    {92, 0x8A},  // Henkan (International4)
    {93, 0x88},  // Katakana/Hiragana (International2, Kana)
    {94, 0x8B},  // Muhenkan (International5)
    {95, 0x8C},  // KP JP comma (International6)
    {96, 0x58}, {97, 0xE4}, {98, 0x54}, {99, 0x46}, {100, 0xE6},  // KPEnter RightCtrl KP/ SysRq RightAlt
    {102, 0x4A}, {103, 0x52}, {104, 0x4B}, {105, 0x50}, {106, 0x4F},  // Home Up PageUp Left Right
    {107, 0x4D}, {108, 0x51}, {109, 0x4E}, {110, 0x49}, {111, 0x4C},  // End Down PageDown Insert Delete
    {113, 0x7F}, {114, 0x81}, {115, 0x80}, {116, 0x66}, {117, 0x67},  // Mute VolDown VolUp Power KP=
    {119, 0x48},  // Pause
    {121, 0x85},  // KP comma
    {122, 0x90}, {123, 0x91},  // Hangeul (Lang1), Hanja (Lang2)
    {124, 0x89},  // Yen (International3)
    {125, 0xE3}, {126, 0xE7}, {127, 0x65},  // LeftMeta RightMeta Compose (Application)
    {183, 0x68}, {184, 0x69}, {185, 0x6A}, {186, 0x6B}, {187, 0x6C}, {188, 0x6D},  // F13..F18
    {189, 0x6E}, {190, 0x6F}, {191, 0x70}, {192, 0x71}, {193, 0x72}, {194, 0x73},  // F19..F24
};

constexpr std::uint32_t kMaxEvdev = 255;

constexpr std::array<std::uint16_t, kMaxEvdev + 1> make_table() {
  std::array<std::uint16_t, kMaxEvdev + 1> t{};
  for (const auto& [evdev, usage] : kEvdevToHid) t[evdev] = usage;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<std::uint32_t> hidUsageFromEvdev(std::uint32_t evdevCode) {
  if (evdevCode > kMaxEvdev || kTable[evdevCode] == 0) return std::nullopt;
  return kHidKeyboardPage | kTable[evdevCode];
}

std::optional<std::uint32_t> hidUsageFromNativeScanCode(std::uint32_t nativeScanCode) {
  if (nativeScanCode < kXkbKeycodeOffset) return std::nullopt;
  return hidUsageFromEvdev(nativeScanCode - kXkbKeycodeOffset);
}

std::uint32_t modifierBitOfUsage(std::uint32_t usage) {
  switch (usage & 0xFFFF) {
    case 0xE1: case 0xE5: return 1;
    case 0xE0: case 0xE4: return 2;
    case 0xE2: case 0xE6: return 4;
    case 0xE3: case 0xE7: return 8;
    default: return 0;
  }
}

}  // namespace lumaphore::app
