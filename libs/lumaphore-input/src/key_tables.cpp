/*
 * Translates macOS virtual key codes to PC scan codes and back, using tables built at compile
 * time. The forward table is spelled out and the one-byte reverse table is derived from it, so
 * those two cannot drift apart; two-byte E0 codes have a list of their own. Nothing here changes
 * at run time, so the lookups need no lock.
 */
#include "lumaphore/input/key_tables.hpp"

#include <array>

namespace lumaphore::input {
namespace {

constexpr std::uint16_t kNone = 0;  // no key has scan code 0
constexpr std::size_t kMacKeyCount = 127;

// Indexed by macOS key code; positions not set below stay kNone.
constexpr std::array<std::uint16_t, kMacKeyCount> kMacToScan = [] {
  std::array<std::uint16_t, kMacKeyCount> t{};
  auto set = [&](std::uint16_t mac, std::uint16_t scan) { t[mac] = scan; };
  // letters
  set(0, 0x1E); set(1, 0x1F); set(2, 0x20); set(3, 0x21); set(4, 0x23); set(5, 0x22);
  set(6, 0x2C); set(7, 0x2D); set(8, 0x2E); set(9, 0x2F); set(11, 0x30); set(12, 0x10);
  set(13, 0x11); set(14, 0x12); set(15, 0x13); set(16, 0x15); set(17, 0x14); set(31, 0x18);
  set(32, 0x16); set(34, 0x17); set(35, 0x19); set(37, 0x26); set(38, 0x24); set(40, 0x25);
  set(45, 0x31); set(46, 0x32);
  // digits
  set(18, 0x02); set(19, 0x03); set(20, 0x04); set(21, 0x05); set(22, 0x07);
  set(23, 0x06); set(25, 0x0A); set(26, 0x08); set(28, 0x09); set(29, 0x0B);
  // punctuation
  set(24, 0x0D); set(27, 0x0C); set(30, 0x1B); set(33, 0x1A); set(39, 0x28); set(41, 0x27);
  set(42, 0x2B); set(43, 0x33); set(44, 0x35); set(47, 0x34); set(50, 0x29);
  // editing
  set(36, 0x1C); set(48, 0x0F); set(49, 0x39); set(51, 0x0E); set(53, 0x01); set(76, 0x1C);
  // modifiers
  set(54, 0x5C); set(55, 0x5B); set(56, 0x2A); set(58, 0x38); set(59, 0x1D);
  set(60, 0x36); set(61, 0xB8); set(62, 0x9D);
  // function keys
  set(122, 0x3B); set(120, 0x3C); set(99, 0x3D); set(118, 0x3E); set(96, 0x3F); set(97, 0x40);
  set(98, 0x41); set(100, 0x42); set(101, 0x43); set(109, 0x44); set(103, 0x57); set(111, 0x58);
  // navigation
  set(115, 0x47); set(116, 0x49); set(117, 0x53); set(119, 0x4F); set(121, 0x51);
  set(123, 0x4B); set(124, 0x4D); set(125, 0x50); set(126, 0x48);
  return t;
}();

// Plain (one-byte) scan codes back to key codes; 0x1C is Return, not keypad Enter.
constexpr std::array<std::uint16_t, 256> kScanToMac = [] {
  std::array<std::uint16_t, 256> t{};
  // 0xFFFF marks an unmapped code because 0 is a real macOS key code, the one mapped to 0x1E.
  for (auto& v : t) v = 0xFFFF;
  for (std::uint16_t mac = 0; mac < kMacKeyCount; ++mac) {
    // Key 76 shares 0x1C with key 36 and, coming later, would overwrite it.
    if (kMacToScan[mac] != kNone && mac != 76) t[kMacToScan[mac]] = mac;
  }
  return t;
}();

struct Extended {
  std::uint16_t scan;
  std::uint16_t mac;
};
// E0-prefixed codes, some of which repeat a key that also has a one-byte code: 0xE04B and 0x4B
// both give 123. The forward lookup returns the one-byte form.
constexpr std::array<Extended, 13> kExtended = {{
    {0xE01D, 62}, {0xE038, 61}, {0xE047, 115}, {0xE048, 126}, {0xE049, 116},
    {0xE04B, 123}, {0xE04D, 124}, {0xE04F, 119}, {0xE050, 125}, {0xE051, 121},
    {0xE053, 117}, {0xE05B, 55}, {0xE05C, 54},
}};

}  // namespace

std::optional<std::uint16_t> mac_vkey_to_windows_scan(std::uint16_t key_code) noexcept {
  // The range check must come first, since the table ends at 126.
  if (key_code >= kMacKeyCount || kMacToScan[key_code] == kNone) return std::nullopt;
  return kMacToScan[key_code];
}

std::optional<std::uint16_t> windows_scan_to_mac_vkey(std::uint16_t scan) noexcept {
  if (scan < kScanToMac.size()) {
    if (kScanToMac[scan] == 0xFFFF) return std::nullopt;
    return kScanToMac[scan];
  }
  for (const auto& e : kExtended) {
    if (e.scan == scan) return e.mac;
  }
  return std::nullopt;
}

}  // namespace lumaphore::input
