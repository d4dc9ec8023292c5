#pragma once

// The keyboard input sources of the system: which one is active, and
// selecting one by its id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaphore::platform::input_sources {

struct SelectResult {
  bool found = false;       // a source with that id is installed (enabled or not)
  std::int32_t status = 0;  // the selection's status, 0 for success
  bool operator==(const SelectResult&) const = default;
};

// A key combination that switches input sources: a Mac virtual key code and
// Mac-style event flags (Shift 0x20000, Control 0x40000, Option 0x80000,
// Command 0x100000), as the input library's shortcuts hold them.
struct SwitchShortcut {
  std::uint64_t flags = 0;
  std::uint16_t key_code = 0;
  bool enabled = false;  // false: the system has the action but no key for it
  bool operator==(const SwitchShortcut&) const = default;
};

enum class SwitchDirection { Previous, Next };

class InputSources {
 public:
  virtual ~InputSources() = default;
  // False where the system has no switchable input sources.
  virtual bool supported() = 0;
  // The active keyboard input source's id; absent when the system gives none.
  virtual std::optional<std::string> current_source_id() = 0;
  // Selects the first installed source with this id.
  virtual SelectResult select(const std::string& source_id) = 0;
  // The system's own shortcut for selecting the previous or next input
  // source; nullopt when the system has none to offer.
  virtual std::optional<SwitchShortcut> switch_shortcut(SwitchDirection direction) = 0;
};

// Linux: switching not supported; the shortcuts are the desktop's own input-source
// switching keys (GNOME's "switch-input-source-backward" and
// "switch-input-source" through GSettings) where the desktop has them.
InputSources& system_input_sources();

// A desktop accelerator ("<Super>space", "<Shift><Alt>Tab") as a key code
// and flags; nullopt when it names a key with no Mac key code or is not an
// accelerator.
std::optional<SwitchShortcut> parse_accelerator(std::string_view accelerator);

// The first accelerator of `key` in the GSettings schema `schema_id`:
// nullopt when the schema or the key is not installed or the first
// accelerator cannot be read; disabled when the list is empty or "disabled".
std::optional<SwitchShortcut> gsettings_shortcut(const char* schema_id, const char* key);

// The GNOME schema and keys read on Linux.
inline constexpr const char* kKeybindingsSchema = "org.gnome.desktop.wm.keybindings";
inline constexpr const char* kSwitchNextKey = "switch-input-source";
inline constexpr const char* kSwitchPreviousKey = "switch-input-source-backward";

}  // namespace lumaphore::platform::input_sources
