// The shortcut list of a keyboard capture: the system's own input-source
// switching keys, as the platform's input sources give them, then the fixed
// entries.

#include <optional>
#include <vector>

#include "lumaphore/input/host_platform.hpp"
#include "lumaphore/input/shortcuts.hpp"
#include "log.hpp"

namespace lumaphore::input {
namespace {

constexpr const char* kShortcutListLogTarget = "lumaphore_input::ime::macos_capture";

}  // namespace

std::vector<ShortcutEntry> build_ime_shortcut_list(bool caps_lock_toggle) {
  namespace is = platform::input_sources;
  auto log = module_logger(kShortcutListLogTarget);
  std::vector<ShortcutEntry> list;
  list.reserve(7);
  struct SystemKey {
    is::SwitchDirection direction;
    const char* name;
  };
  for (const SystemKey& k : {SystemKey{is::SwitchDirection::Previous, "previous-input-source"},
                             SystemKey{is::SwitchDirection::Next, "next-input-source"}}) {
    const std::optional<is::SwitchShortcut> r = host_input_sources().switch_shortcut(k.direction);
    if (!r) {
      // The system has no such shortcut to offer: nothing to say.
      log->debug("X11 IME capture: no system {} shortcut", k.name);
    } else if (!r->enabled) {
      log->info("X11 IME capture: system {} shortcut is disabled", k.name);
    } else {
      log->info("X11 IME capture: system {} shortcut key_code={} flags=0x{:x}", k.name, r->key_code, r->flags);
      list.push_back({r->flags, r->key_code, true});
    }
  }
  list.push_back({0x60000, 49, true});   // Control+Shift+Space
  list.push_back({0, 54, true});         // right Command
  list.push_back({0x40000, 49, true});   // Control+Space
  list.push_back({0x100000, 49, true});  // Command+Space
  log->info(
      "X11 IME capture: Lumaphore + Mac-layout shortcuts registered (Ctrl+Shift+Space, right \u2318, "
      "\u2303Space, \u2318Space)");
  if (caps_lock_toggle) {
    list.push_back({0, 57, true});  // Caps Lock
    log->info("X11 IME capture: Caps Lock \u2192 ImeCommand::Toggle enabled");
  }
  return list;
}

}  // namespace lumaphore::input
