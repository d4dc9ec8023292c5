#pragma once

// The pure parts of the X11 keytap: X key codes (evdev numbering, the Linux
// input key number + 8) to Mac virtual key codes, the modifier tracking
// that builds Mac-style event flags from key presses and releases, the
// keys of the moment between the window getting the focus back and the
// grab, and the keys the host was told are down. When the grab is held and
// when its keys are the host's: grab_rules.hpp.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lumaphore/platform/keytap/keytap.hpp"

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

// The keys of the focus-in gap. The tap watches the window that had the
// focus when it last took the grab. When that window gets the focus back,
// the grab is taken again only once forwarding has been switched on again,
// and the keys typed meanwhile reach the window the desktop's way, where
// nothing forwards them. The tap sees them too, on its own connection, in
// the order the X server gave every event there, its grab included. So it
// hands them on itself: held until its grab is in effect and every event
// from before the grab has been read, then delivered before any key the
// grab takes. Each key reaches either the window or the grab, never both,
// so every key is delivered once and in the server's order: a press in the
// gap always before its release under the grab.
//
// Keys the window got without a grab following are dropped when it loses
// the focus or the grab is given back: from then on, keys reaching it are
// the desktop's until it gets the focus again. The same holds keys the
// window gets while the keyboard is held back for the user's return (see
// GrabRules::window_keys_are_hosts).
class FocusGap {
 public:
  // Most keys held between a focus-in and the grab; later ones are dropped.
  static constexpr std::size_t kMaxHeld = 256;

  // The watched window's keys are the host's from now on (true: its focus
  // came back, say), or no longer (false: those held are dropped).
  void set_open(bool open);
  // A key that reached the watched window (the grab not in effect yet):
  // held while the gap is open, else dropped.
  void window_key(const KeyEvent& key);
  // The grab is in effect and every event from before it has been read:
  // the held keys in order, to deliver before any the grab takes.
  std::vector<KeyEvent> grab_taken();
  // The grab was given back.
  void grab_given_back();

  bool open() const { return open_; }
  std::size_t held() const { return held_.size(); }

 private:
  bool open_ = false;
  std::vector<KeyEvent> held_;
};

// The keys the host was told are down. Only the release of such a key is
// delivered: the notice that the keyboard was given back has the host let
// go of every one of them, so the later release of such a key is not
// delivered a second time, and a key pressed where the tap did not see it
// (before its grab, or while the keyboard was given back) was never down at
// the host. A new press is delivered.
class HostKeys {
 public:
  // An event about to be delivered; false for the release of a key the
  // host does not have down: not to be delivered. A modifier's
  // flags-changed event says by its device bit whether the key is down;
  // Caps Lock, a lock the host does not hold, is not tracked.
  bool deliver(const KeyEvent& event) noexcept;
  // The keyboard was given back: every key delivered down is up at the host.
  void given_back() noexcept;

 private:
  static constexpr std::size_t kKeys = 128;  // Mac key codes; the unknown key is not tracked
  std::bitset<kKeys> down_;
};

}  // namespace lumaphore::platform::keytap
