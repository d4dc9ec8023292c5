// Linux has no system-wide keyboard input sources to switch: callers answer
// that input-method switching is not offered here. The shortcuts of the
// desktop's own input-source switching come from GSettings (GNOME's window
// manager key bindings) where that schema is installed.

#include <gio/gio.h>

#include <cctype>
#include <string>
#include <utility>

#include "lumaphore/platform/input_sources/input_sources.hpp"

namespace lumaphore::platform::input_sources {
namespace {

// Longest accelerator text read; the desktop's are a few dozen bytes.
constexpr std::size_t kMaxAcceleratorBytes = 256;

constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;
constexpr std::uint64_t kOption = 0x80000;
constexpr std::uint64_t kCommand = 0x100000;

// X key names (as accelerators write them) to Mac virtual key codes.
constexpr std::pair<std::string_view, std::uint16_t> kKeyNames[] = {
    {"a", 0},          {"s", 1},        {"d", 2},          {"f", 3},        {"h", 4},         {"g", 5},
    {"z", 6},          {"x", 7},        {"c", 8},          {"v", 9},        {"b", 11},        {"q", 12},
    {"w", 13},         {"e", 14},       {"r", 15},         {"y", 16},       {"t", 17},        {"1", 18},
    {"2", 19},         {"3", 20},       {"4", 21},         {"6", 22},       {"5", 23},        {"equal", 24},
    {"9", 25},         {"7", 26},       {"minus", 27},     {"8", 28},       {"0", 29},        {"bracketright", 30},
    {"o", 31},         {"u", 32},       {"bracketleft", 33}, {"i", 34},     {"p", 35},        {"return", 36},
    {"l", 37},         {"j", 38},       {"apostrophe", 39}, {"k", 40},      {"semicolon", 41}, {"backslash", 42},
    {"comma", 43},     {"slash", 44},   {"n", 45},         {"m", 46},       {"period", 47},   {"tab", 48},
    {"space", 49},     {"grave", 50},   {"backspace", 51}, {"escape", 53},  {"caps_lock", 57}, {"f1", 122},
    {"f2", 120},       {"f3", 99},      {"f4", 118},       {"f5", 96},      {"f6", 97},       {"f7", 98},
    {"f8", 100},       {"f9", 101},
};

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Folds the spellings of a modifier into one flag, ignoring case. An unknown name gives nullopt
// rather than 0, so the caller can refuse the whole accelerator instead of dropping a modifier and
// reporting a different shortcut.
std::optional<std::uint64_t> modifier_flag(std::string_view name) {
  const std::string n = lower(name);
  if (n == "shift") return kShift;
  if (n == "control" || n == "ctrl" || n == "primary" || n == "ctl") return kControl;
  if (n == "alt" || n == "mod1" || n == "meta") return kOption;
  if (n == "super" || n == "mod4" || n == "hyper") return kCommand;
  return std::nullopt;
}

class LinuxInputSources final : public InputSources {
 public:
  bool supported() override { return false; }
  std::optional<std::string> current_source_id() override { return std::nullopt; }
  SelectResult select(const std::string&) override { return {false, 0}; }
  std::optional<SwitchShortcut> switch_shortcut(SwitchDirection direction) override {
    return gsettings_shortcut(kKeybindingsSchema,
                              direction == SwitchDirection::Previous ? kSwitchPreviousKey : kSwitchNextKey);
  }
};

}  // namespace

std::optional<SwitchShortcut> parse_accelerator(std::string_view text) {
  // A text of 256 bytes is still read; one of 257 is refused.
  if (text.empty() || text.size() > kMaxAcceleratorBytes) return std::nullopt;
  SwitchShortcut out;
  out.enabled = true;
  std::size_t at = 0;
  // Each round consumes one "<...>" group. For "<Shift><Super>space", at goes from 0 to 7 to 14,
  // the flags become 0x20000 | 0x100000 = 0x120000, and "space" is left as the key.
  while (at < text.size() && text[at] == '<') {
    const auto close = text.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    const auto flag = modifier_flag(text.substr(at + 1, close - at - 1));
    if (!flag) return std::nullopt;
    out.flags |= *flag;
    at = close + 1;
  }
  // The table holds lower-case names, so "Tab" has to be lowered to match "tab". When only
  // modifiers were given the key is empty and matches no entry.
  const std::string key = lower(text.substr(at));
  for (const auto& [name, code] : kKeyNames) {
    if (name == key) {
      out.key_code = code;
      return out;
    }
  }
  // An unknown key must be told apart by nullopt, since code 0 is a real key, "a".
  return std::nullopt;
}

std::optional<SwitchShortcut> gsettings_shortcut(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  if (source == nullptr) return std::nullopt;
  // TRUE also searches the parent schema sources. The schema returned is a reference owned here,
  // released at the end.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return std::nullopt;
  // The key is checked first because GSettings treats reading a key that the schema lacks as a
  // programming error and may abort the process. Without the key, answer stays nullopt.
  const bool has_key = g_settings_schema_has_key(schema, key) != FALSE;
  std::optional<SwitchShortcut> answer;
  if (has_key) {
    // The null backend and path select the default backend and the path fixed in the schema
    // itself.
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar** accelerators = g_settings_get_strv(settings, key);
    // The null checks must come first, as a string_view cannot be built from a null pointer.
    if (accelerators == nullptr || accelerators[0] == nullptr || std::string_view(accelerators[0]).empty() ||
        std::string_view(accelerators[0]) == "disabled") {
      answer = SwitchShortcut{};  // the action exists, without a key
    } else {
      // Only the first entry counts: if it cannot be parsed the answer is nullopt, even when a
      // later entry could be.
      answer = parse_accelerator(accelerators[0]);
    }
    // The strings can be freed here because the parsed shortcut holds only numbers and a bool,
    // with no pointer into them.
    g_strfreev(accelerators);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return answer;
}

InputSources& system_input_sources() {
  // Built on the first call and shared by all callers; the language makes this initialisation safe
  // across threads.
  static LinuxInputSources sources;
  return sources;
}

}  // namespace lumaphore::platform::input_sources
