/*
 * Matches key events against shortcut entries, and reads such entries from the user's symbolic
 * hot-key property list. A read goes from the path under HOME to the bounded file bytes and then
 * to parse_hotkey, which walks nested dictionaries down to a parameters array. A missing step or a
 * node of the wrong type on that way ends in an ImeError that says what was lacking. Matching
 * touches neither the file nor any shared state, so it works on entries from any source.
 */
#include "lumaphore/input/shortcuts.hpp"

#include <fmt/format.h>
#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "log.hpp"
#include "plist_file.hpp"

namespace lumaphore::input {
namespace {

Err<ImeError> fail(std::string why) { return Err{ImeError::hotkey_read(std::move(why))}; }

// The returned node is borrowed from the tree that holds dict and must not be freed or outlive its
// root. A null or non-dictionary dict, an absent key and a value of another type all give nullptr,
// so callers need one check.
plist_t dict_item(plist_t dict, const char* key, plist_type type) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != type) return nullptr;
  return item;
}

// An integer node holds a 64-bit pattern plus whether it was written as a
// negative number; the library keeps that only in its own output, so the
// sign is read back from the node's XML form.
bool integer_is_negative(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  if (!xml) return false;
  std::string_view text(xml, len);
  bool negative = false;
  if (auto at = text.find("<integer>"); at != std::string_view::npos) {
    negative = text.substr(at + 9).starts_with('-');
  }
  // The text view points into this buffer, so the sign is worked out before it is freed.
  plist_to_xml_free(xml);
  return negative;
}

// Patterns up to 2^63 - 1 cannot be negative, so only larger ones pay for the XML conversion. A
// node written as -1 arrives as 2^64 - 1 and is refused, while a positive 2^63 is kept.
std::optional<std::uint64_t> unsigned_integer(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(node, &v);
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && integer_is_negative(node)) {
    return std::nullopt;
  }
  return v;
}

// Filters the opposite way from unsigned_integer: -1 is returned as its bit pattern
// 0xFFFFFFFFFFFFFFFF, but a positive number too large for a signed 64-bit integer is refused.
std::optional<std::uint64_t> signed_integer_bits(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(node, &v);
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && !integer_is_negative(node)) {
    return std::nullopt;  // above 2^63 - 1
  }
  return v;
}

}  // namespace

// XOR leaves just the flag bits that differ, and the mask then drops those that do not count. An
// event with 0xC0000 against an entry with 0x40000 leaves 0x80000, an extra modifier, so there is
// no match.
bool event_matches_shortcut(std::uint16_t key_code, std::uint64_t flags, const ShortcutEntry& entry) noexcept {
  return entry.enabled && key_code == entry.key_code && ((flags ^ entry.flags) & kShortcutFlagMask) == 0;
}

bool event_matches_any_shortcut(std::uint16_t key_code, std::uint64_t flags,
                                std::span<const ShortcutEntry> list) noexcept {
  for (const auto& e : list) {
    if (event_matches_shortcut(key_code, flags, e)) return true;
  }
  return false;
}

std::string symbolic_hotkeys_path() {
  // An empty HOME counts as unset: the file is never looked for under the working directory.
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home && *home ? home : "/") / kSymbolicHotkeysFile).string();
}

Result<ShortcutEntry, ImeError> parse_hotkey(std::span<const std::uint8_t> file, std::string_view id) {
  // Callers can pass bytes that did not come through read_file_bounded, so the limit is checked
  // here as well.
  if (file.size() > kMaxSymbolicHotkeysFileBytes) {
    return fail(fmt::format("plist parse error: file larger than {} bytes", kMaxSymbolicHotkeysFileBytes));
  }
  PlistPtr root = parse_plist(file);
  if (!root) return fail("plist parse error: not a binary or XML property list");

  plist_t hotkeys = dict_item(root.get(), "AppleSymbolicHotKeys", PLIST_DICT);
  if (!hotkeys) return fail("AppleSymbolicHotKeys missing");
  // The plist call takes a null-terminated string, which a string_view does not promise.
  const std::string key(id);
  plist_t entry = dict_item(hotkeys, key.c_str(), PLIST_DICT);
  if (!entry) return fail(fmt::format("hotkey {} missing", id));

  // An absent or non-boolean "enabled" is not an error: the entry comes back disabled and
  // therefore matches no event.
  bool enabled = false;
  if (plist_t e = dict_item(entry, "enabled", PLIST_BOOLEAN)) {
    uint8_t b = 0;
    plist_get_bool_val(e, &b);
    enabled = b != 0;
  }
  plist_t value = dict_item(entry, "value", PLIST_DICT);
  if (!value) return fail(fmt::format("hotkey {} value missing", id));
  plist_t params = dict_item(value, "parameters", PLIST_ARRAY);
  if (!params) return fail(fmt::format("hotkey {} parameters missing", id));

  const uint32_t count = plist_array_get_size(params);
  ShortcutEntry out;
  out.enabled = enabled;
  // With three or more parameters, index 1 is the key code and index 2 the flags; index 0 is not
  // read. So [32, 49, 262144] gives key code 49 with flags 0x40000. With one or two, the first is
  // the key code and there are no flags.
  if (count >= 3) {
    auto key_code = unsigned_integer(plist_array_get_item(params, 1));
    if (!key_code) return fail("key_code missing");
    auto flags = signed_integer_bits(plist_array_get_item(params, 2));
    if (!flags) return fail("flags missing");
    out.key_code = static_cast<std::uint16_t>(*key_code);
    out.flags = *flags;
  } else if (count >= 1) {
    auto key_code = unsigned_integer(plist_array_get_item(params, 0));
    if (!key_code) return fail(fmt::format("hotkey {} parameters unreadable", id));
    out.key_code = static_cast<std::uint16_t>(*key_code);
    out.flags = 0;
  } else {
    return fail(fmt::format("hotkey {} parameters unreadable", id));
  }
  return out;
}

Result<ShortcutEntry, ImeError> read_hotkey(std::string_view id) {
  const std::string path = symbolic_hotkeys_path();
  FileRead file = read_file_bounded(path, kMaxSymbolicHotkeysFileBytes);
  if (file.error == FileReadError::CannotOpen) {
    return fail(fmt::format("cannot open {}: {}", path, std::strerror(file.error_number)));
  }
  if (file.error == FileReadError::TooLarge) {
    return fail(fmt::format("plist parse error: file larger than {} bytes", kMaxSymbolicHotkeysFileBytes));
  }
  return parse_hotkey(file.bytes, id);
}

Result<ShortcutEntry, ImeError> read_previous_input_source_shortcut() { return read_hotkey("60"); }
Result<ShortcutEntry, ImeError> read_next_input_source_shortcut() { return read_hotkey("61"); }

}  // namespace lumaphore::input
