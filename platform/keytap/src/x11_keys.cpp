#include "lumaphore/platform/keytap/x11_keys.hpp"

#include <utility>

#include "lumaphore/platform/keytap/keytap.hpp"

namespace lumaphore::platform::keytap {
namespace {

constexpr std::uint16_t N = kUnknownMacKeyCode;
constexpr unsigned kEvdevOffset = 8;

// Indexed by the Linux input key number (X key code - 8).
constexpr std::array<std::uint16_t, 192> kLinuxKeyToMac = [] {
  std::array<std::uint16_t, 192> t{};
  for (auto& v : t) v = N;
  auto set = [&](unsigned key, std::uint16_t mac) { t[key] = mac; };
  set(1, 53);    // Escape
  set(2, 18); set(3, 19); set(4, 20); set(5, 21); set(6, 23);  // 1..5
  set(7, 22); set(8, 26); set(9, 28); set(10, 25); set(11, 29);  // 6..0
  set(12, 27);   // minus
  set(13, 24);   // equals
  set(14, 51);   // Backspace
  set(15, 48);   // Tab
  set(16, 12); set(17, 13); set(18, 14); set(19, 15); set(20, 17);  // Q W E R T
  set(21, 16); set(22, 32); set(23, 34); set(24, 31); set(25, 35);  // Y U I O P
  set(26, 33);   // [
  set(27, 30);   // ]
  set(28, 36);   // Return
  set(29, 59);   // left Control
  set(30, 0); set(31, 1); set(32, 2); set(33, 3); set(34, 5);  // A S D F G
  set(35, 4); set(36, 38); set(37, 40); set(38, 37);           // H J K L
  set(39, 41);   // ;
  set(40, 39);   // '
  set(41, 50);   // `
  set(42, 56);   // left Shift
  set(43, 42);   // backslash
  set(44, 6); set(45, 7); set(46, 8); set(47, 9); set(48, 11);  // Z X C V B
  set(49, 45); set(50, 46);                                    // N M
  set(51, 43);   // ,
  set(52, 47);   // .
  set(53, 44);   // /
  set(54, 60);   // right Shift
  set(55, 67);   // keypad *
  set(56, 58);   // left Alt -> Option
  set(57, 49);   // Space
  set(58, 57);   // Caps Lock
  set(59, 122); set(60, 120); set(61, 99); set(62, 118); set(63, 96);  // F1..F5
  set(64, 97); set(65, 98); set(66, 100); set(67, 101); set(68, 109);  // F6..F10
  set(69, 71);   // Num Lock -> keypad Clear
  set(70, 107);  // Scroll Lock -> F14
  set(71, 89); set(72, 91); set(73, 92);  // keypad 7 8 9
  set(74, 78);   // keypad -
  set(75, 86); set(76, 87); set(77, 88);  // keypad 4 5 6
  set(78, 69);   // keypad +
  set(79, 83); set(80, 84); set(81, 85);  // keypad 1 2 3
  set(82, 82);   // keypad 0
  set(83, 65);   // keypad .
  set(86, 10);   // ISO section key (102nd key)
  set(87, 103);  // F11
  set(88, 111);  // F12
  set(89, 94);   // JIS underscore (Ro)
  set(96, 76);   // keypad Enter
  set(97, 62);   // right Control
  set(98, 75);   // keypad /
  set(99, 105);  // Print Screen -> F13
  set(100, 61);  // right Alt -> right Option
  set(102, 115); // Home
  set(103, 126); // Up
  set(104, 116); // Page Up
  set(105, 123); // Left
  set(106, 124); // Right
  set(107, 119); // End
  set(108, 125); // Down
  set(109, 121); // Page Down
  set(110, 114); // Insert -> Help
  set(111, 117); // Delete -> forward delete
  set(113, 74);  // Mute
  set(114, 73);  // Volume Down
  set(115, 72);  // Volume Up
  set(117, 81);  // keypad =
  set(119, 113); // Pause -> F15
  set(121, 95);  // keypad , (JIS)
  set(124, 93);  // JIS Yen
  set(125, 55);  // left Meta -> Command
  set(126, 54);  // right Meta -> right Command
  set(127, 110); // Menu
  set(183, 105); set(184, 107); set(185, 113); set(186, 106);  // F13..F16
  set(187, 64); set(188, 79); set(189, 80); set(190, 90);      // F17..F20
  return t;
}();

struct ModifierBits {
  std::uint64_t device;
  std::uint64_t general;
};

// Indexed by Mac key code - 54 (54..62).
constexpr std::array<ModifierBits, 9> kModifierBits = {{
    {kDevRightCommand, kFlagCommand},  // 54 right Command
    {kDevLeftCommand, kFlagCommand},   // 55 Command
    {kDevLeftShift, kFlagShift},       // 56 Shift
    {0, 0},                            // 57 Caps Lock (a lock, not held)
    {kDevLeftOption, kFlagOption},     // 58 Option
    {kDevLeftControl, kFlagControl},   // 59 Control
    {kDevRightShift, kFlagShift},      // 60 right Shift
    {kDevRightOption, kFlagOption},    // 61 right Option
    {kDevRightControl, kFlagControl},  // 62 right Control
}};

}  // namespace

std::optional<std::uint16_t> x11_keycode_to_mac(unsigned x_keycode) noexcept {
  if (x_keycode < kEvdevOffset || x_keycode - kEvdevOffset >= kLinuxKeyToMac.size()) return std::nullopt;
  std::uint16_t mac = kLinuxKeyToMac[x_keycode - kEvdevOffset];
  if (mac == N) return std::nullopt;
  return mac;
}

bool is_modifier_key(std::uint16_t mac_key_code) noexcept {
  return mac_key_code >= kMacRightCommand && mac_key_code <= kMacFunction;
}

bool ModifierTracker::update(std::uint16_t mac_key_code, bool pressed) noexcept {
  if (mac_key_code == kMacCapsLock) {
    if (!pressed) return false;
    caps_lock_ = !caps_lock_;
    return true;
  }
  if (mac_key_code < kMacRightCommand || mac_key_code > kMacRightControl) return false;
  const std::uint32_t bit = 1u << (mac_key_code - kMacRightCommand);
  const std::uint32_t before = down_;
  down_ = pressed ? (down_ | bit) : (down_ & ~bit);
  return before != down_;
}

void ModifierTracker::reset(bool caps_lock_on) noexcept {
  down_ = 0;
  caps_lock_ = caps_lock_on;
}

std::uint64_t ModifierTracker::flags() const noexcept {
  std::uint64_t flags = caps_lock_ ? kFlagAlphaShift : 0;
  for (std::size_t i = 0; i < kModifierBits.size(); ++i) {
    if (down_ & (1u << i)) flags |= kModifierBits[i].device | kModifierBits[i].general;
  }
  return flags;
}

void FocusGap::set_open(bool open) {
  open_ = open;
  if (!open) held_.clear();
}

void FocusGap::window_key(const KeyEvent& key) {
  if (open_ && held_.size() < kMaxHeld) held_.push_back(key);
}

std::vector<KeyEvent> FocusGap::grab_taken() { return std::exchange(held_, {}); }

void FocusGap::grab_given_back() {
  open_ = false;
  held_.clear();
}

bool HostKeys::deliver(const KeyEvent& event) noexcept {
  const std::uint16_t key = event.key_code;
  if (key >= kKeys) return true;
  bool pressed = false;
  if (event.type == kTypeKeyDown || event.type == kTypeKeyUp) {
    pressed = event.type == kTypeKeyDown;
  } else if (event.type == kTypeFlagsChanged && key >= kMacRightCommand && key <= kMacRightControl &&
             key != kMacCapsLock) {
    pressed = (event.flags & kModifierBits[key - kMacRightCommand].device) != 0;
  } else {
    return true;
  }
  const bool was_down = down_.test(key);
  down_.set(key, pressed);
  return pressed || was_down;
}

void HostKeys::given_back() noexcept { down_.reset(); }

}  // namespace lumaphore::platform::keytap
