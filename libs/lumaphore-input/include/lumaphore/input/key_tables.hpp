#pragma once

// Mac virtual key codes <-> PC set-1 scan codes.
//
// Scan codes sent to the host carry no E0 prefix: arrows, navigation and
// Command keys use their plain codes, and right Control / right Option are
// marked by bit 7 (0x9D, 0xB8). The reverse table also accepts the
// E0-prefixed forms written as 16-bit values (0xE048 for Up).

#include <cstdint>
#include <optional>

namespace lumaphore::input {

std::optional<std::uint16_t> mac_vkey_to_windows_scan(std::uint16_t key_code) noexcept;
std::optional<std::uint16_t> windows_scan_to_mac_vkey(std::uint16_t scan) noexcept;

}  // namespace lumaphore::input
