#pragma once

// The USB HID usage (page 7, keyboard) of a physical key, from the scan code
// the window system reports: on X11 and Wayland the XKB keycode, which is
// the kernel's evdev key code plus 8.

#include <cstdint>
#include <optional>

namespace lumaphore::app {

inline constexpr std::uint32_t kHidKeyboardPage = 0x00070000;
inline constexpr std::uint32_t kXkbKeycodeOffset = 8;

// The page-and-usage value (0x00070004 for A) of an evdev key code, or
// nothing for keys without a keyboard usage.
std::optional<std::uint32_t> hidUsageFromEvdev(std::uint32_t evdevCode);
// The same from a native scan code (an XKB keycode); 0 (no scan code) gives nothing.
std::optional<std::uint32_t> hidUsageFromNativeScanCode(std::uint32_t nativeScanCode);

// Modifier bits of send_key_event: Shift 1, Control 2, Alt 4, Meta 8; zero for other usages.
std::uint32_t modifierBitOfUsage(std::uint32_t usage);

}  // namespace lumaphore::app
