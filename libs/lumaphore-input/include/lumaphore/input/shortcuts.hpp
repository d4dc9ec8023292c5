#pragma once

// Input-method shortcuts: the key combinations that toggle the host's input
// method, built from the user's own "select previous/next input source" hot
// keys plus a fixed set, and the reader of the symbolic hot-key preferences.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/input/errors.hpp"

namespace lumaphore::input {

// Only these flag bits take part in matching: Shift, Control, Option, Command.
inline constexpr std::uint64_t kShortcutFlagMask = 0x1E0000;

struct ShortcutEntry {
  std::uint64_t flags = 0;      // event flags of the combination
  std::uint16_t key_code = 0;   // Mac virtual key code
  bool enabled = false;
  bool operator==(const ShortcutEntry&) const = default;
};

// The preferences file, relative to the home folder.
inline constexpr std::string_view kSymbolicHotkeysFile = "Library/Preferences/com.apple.symbolichotkeys.plist";
// Larger files are refused unread; the real one is a few kilobytes.
inline constexpr std::size_t kMaxSymbolicHotkeysFileBytes = 4 * 1024 * 1024;

bool event_matches_shortcut(std::uint16_t key_code, std::uint64_t flags, const ShortcutEntry& entry) noexcept;
bool event_matches_any_shortcut(std::uint16_t key_code, std::uint64_t flags,
                                std::span<const ShortcutEntry> list) noexcept;

// The system's previous/next input-source shortcuts (as the platform's input
// sources give them, when enabled), then the fixed
// entries, then Caps Lock when asked for.
std::vector<ShortcutEntry> build_ime_shortcut_list(bool caps_lock_toggle);

// Reads hot key `id` from $HOME/Library/Preferences/com.apple.symbolichotkeys.plist
// ("/" when HOME is unset or empty), anew on every call.
Result<ShortcutEntry, ImeError> read_hotkey(std::string_view id);
Result<ShortcutEntry, ImeError> read_previous_input_source_shortcut();
Result<ShortcutEntry, ImeError> read_next_input_source_shortcut();

// The path read_hotkey reads.
std::string symbolic_hotkeys_path();
// Reads hot key `id` from the bytes of a preferences file (binary or XML property list).
Result<ShortcutEntry, ImeError> parse_hotkey(std::span<const std::uint8_t> file, std::string_view id);

}  // namespace lumaphore::input
