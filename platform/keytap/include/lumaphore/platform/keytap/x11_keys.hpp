#pragma once

// The pure parts of the X11 keytap: X key codes (evdev numbering, the Linux
// input key number + 8) to Mac virtual key codes, and the modifier tracking
// that builds Mac-style event flags from key presses and releases.

#include <array>
#include <cstdint>
#include <optional>

namespace lumaphore::platform::keytap {

// Key code given to keys this table does not know; it maps to nothing above the layer.
inline constexpr std::uint16_t kUnknownMacKeyCode = 0xFFFF;

std::optional<std::uint16_t> x11_keycode_to_mac(unsigned x_keycode) noexcept;

// Mac key codes of the modifier keys.
inline constexpr std::uint16_t kMacRightCommand = 54;
inline constexpr std::uint16_t kMacCommand = 55;
inline constexpr std::uint16_t kMacShift = 56;
inline constexpr std::uint16_t kMacCapsLock = 57;
inline constexpr std::uint16_t kMacOption = 58;
inline constexpr std::uint16_t kMacControl = 59;
inline constexpr std::uint16_t kMacRightShift = 60;
inline constexpr std::uint16_t kMacRightOption = 61;
inline constexpr std::uint16_t kMacRightControl = 62;
inline constexpr std::uint16_t kMacFunction = 63;

// Whether a key code is one that reports a flags change instead of key down/up.
bool is_modifier_key(std::uint16_t mac_key_code) noexcept;

// Tracks which modifier keys are down and the Caps Lock state, and answers the
// event flags the system would put on the next event.
class ModifierTracker {
 public:
  // A modifier key went down or up. Caps Lock toggles on each press and
  // ignores releases; other keys are ignored. Returns true when the flags changed
  // (Caps Lock presses always count).
  bool update(std::uint16_t mac_key_code, bool pressed) noexcept;
  void reset(bool caps_lock_on = false) noexcept;
  std::uint64_t flags() const noexcept;

 private:
  std::uint32_t down_ = 0;  // one bit per modifier, indexed by key code - 54
  bool caps_lock_ = false;
};

}  // namespace lumaphore::platform::keytap
