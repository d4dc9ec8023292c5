/*
 * Checks how a key press is compared with shortcut entries, how hot keys are read from a
 * preferences property list, and in what order the full shortcut list is built. String helpers
 * compose the XML, to_binary re-encodes it with libplist, and parse passes the bytes to the
 * reader, so one table of cases covers both encodings. The tests that depend on HOME hold a
 * ScopedHome, which points it at a scratch folder and puts it back. The list test also installs a
 * fake input source object in the global host platform and has to take it out before that object
 * dies.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <optional>
#include <string>
#include <vector>

#include "lumaphore/input/shortcuts.hpp"
#include "lumaphore/input/host_platform.hpp"
#include "lumaphore/platform/input_sources/fake.hpp"
#include "test_support.hpp"

namespace lumaphore::input {
namespace {

using testing::ScopedHome;

// One hot key entry in the preferences' XML form.
std::string entry_xml(const std::string& id, const std::string& enabled, const std::string& params) {
  // The parameters array sits inside the value dictionary, so cases that break an entry further
  // out write their XML by hand instead of calling this.
  return "<key>" + id + "</key><dict>" + enabled + "<key>value</key><dict><key>parameters</key><array>" + params +
         "</array><key>type</key><string>standard</string></dict></dict>";
}

// Entries are inserted as raw XML: several entry_xml results joined with + form one table, and a
// deliberately wrong entry goes in unchanged.
std::string prefs_xml(const std::string& entries) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>AppleSymbolicHotKeys</key><dict>)" +
         entries + "</dict></dict></plist>";
}

const std::string kOn = "<key>enabled</key><true/>";
const std::string kOff = "<key>enabled</key><false/>";

// The element type is signed, so it covers -1 and 65536 + 49, but a value above 2^63 - 1 has to be
// written as XML text by the case itself.
std::string ints(std::initializer_list<long long> v) {
  std::string s;
  for (long long i : v) s += "<integer>" + std::to_string(i) + "</integer>";
  return s;
}

// Both the node tree and the encoded buffer belong to the caller of libplist, so the bytes are
// copied into a string before each is released with its own function.
std::string to_binary(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  EXPECT_NE(root, nullptr);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  // The length is given explicitly because a binary property list may contain zero bytes, where a
  // copy of a C string would stop.
  std::string out(bin, len);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

// The span borrows the bytes, so the string must outlive the call; a temporary from to_binary
// does, since it lives to the end of the full expression.
Result<ShortcutEntry, ImeError> parse(const std::string& bytes, const std::string& id) {
  return parse_hotkey(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), id);
}

TEST(ShortcutMatching, ComparesOnlyTheFourModifierFlags) {
  // The fields are the modifier flags, the key code and whether the shortcut is enabled.
  const ShortcutEntry ctrl_space{0x40000, 49, true};
  const ShortcutEntry ctrl_shift_space{0x60000, 49, true};
  const ShortcutEntry cmd_space{0x100000, 49, true};
  EXPECT_TRUE(event_matches_shortcut(49, 0x40000 | 0x10000, ctrl_space));        // Caps Lock on
  EXPECT_TRUE(event_matches_shortcut(49, 0x40000 | 0x1 | 0x800000, ctrl_space));  // device bit, Function
  // Modifiers must be equal, not merely included: 0x60000 is 0x40000 plus 0x20000, and that extra
  // flag rules the match out.
  EXPECT_FALSE(event_matches_shortcut(49, 0x60000, ctrl_space));
  EXPECT_TRUE(event_matches_shortcut(49, 0x60000, ctrl_shift_space));
  EXPECT_FALSE(event_matches_shortcut(48, 0x40000, ctrl_space));
  // Key and flags agree here, so the disabled state alone makes the match fail.
  EXPECT_FALSE(event_matches_shortcut(49, 0x40000, ShortcutEntry{0x40000, 49, false}));
  const std::vector<ShortcutEntry> fixed = {ctrl_shift_space, {0, 54, true}, ctrl_space, cmd_space};
  // 0xC0000 contains the 0x40000 of ctrl_space, so a search that tested for inclusion would
  // wrongly find a match in this list.
  EXPECT_FALSE(event_matches_any_shortcut(49, 0xC0000, fixed));  // Control+Option+Space
  // The matching entry is the last one, which shows that the search goes on past entries that
  // differ.
  EXPECT_TRUE(event_matches_any_shortcut(49, 0x100000, fixed));
}

TEST(HotkeyReader, ReadsEntriesFromXmlAndBinary) {
  struct Case {
    const char* what;
    std::string entry;
    std::string id;
    // Empty when the read has to fail; the error field then holds the text expected after the
    // common message prefix.
    std::optional<ShortcutEntry> want;
    std::string error;
  };
  // With three parameters the second is the key code and the third the flags, so 32, 49, 262144
  // gives key 49 with 0x40000. With one or two, the first is the key code and the flags are 0,
  // even if a second value is present. Key codes keep their low 16 bits: 65585 becomes 49 and 2^64
  // - 1 becomes 0xFFFF, while a negative one is refused. Flags accept the signed 64-bit range, so
  // -1 sets all bits and 2^63 is refused.
  const Case cases[] = {
      {"enabled", entry_xml("60", kOn, ints({32, 49, 262144})), "60", ShortcutEntry{0x40000, 49, true}, ""},
      {"disabled", entry_xml("61", kOff, ints({32, 49, 786432})), "61", ShortcutEntry{0xC0000, 49, false}, ""},
      {"enabled missing", entry_xml("60", "", ints({32, 49, 262144})), "60", ShortcutEntry{0x40000, 49, false}, ""},
      {"enabled not a boolean", entry_xml("60", "<key>enabled</key><integer>1</integer>", ints({32, 49, 0})), "60",
       ShortcutEntry{0, 49, false}, ""},
      {"key code modulo 2^16", entry_xml("60", kOn, ints({65535, 65536 + 49, 262144})), "60",
       ShortcutEntry{0x40000, 49, true}, ""},
      {"first element ignored", entry_xml("60", kOn, ints({65535, 49, 262144})), "60",
       ShortcutEntry{0x40000, 49, true}, ""},
      {"negative flags kept as bits", entry_xml("60", kOn, ints({0, 49, -1})), "60",
       ShortcutEntry{0xFFFFFFFFFFFFFFFF, 49, true}, ""},
      {"one element", entry_xml("60", kOn, ints({49})), "60", ShortcutEntry{0, 49, true}, ""},
      {"two elements", entry_xml("60", kOn, ints({49, 262144})), "60", ShortcutEntry{0, 49, true}, ""},
      {"key code above 2^63", entry_xml("60", kOn, "<integer>0</integer><integer>18446744073709551615</integer>" + ints({0})),
       "60", ShortcutEntry{0, 0xFFFF, true}, ""},
      {"empty parameters", entry_xml("60", kOn, ""), "60", std::nullopt, "hotkey 60 parameters unreadable"},
      {"negative key code", entry_xml("60", kOn, ints({65535, -1, 0})), "60", std::nullopt, "key_code missing"},
      {"flags not an integer", entry_xml("60", kOn, ints({0, 49}) + "<string>x</string>"), "60", std::nullopt,
       "flags missing"},
      {"flags above 2^63 - 1", entry_xml("60", kOn, ints({0, 49}) + "<integer>9223372036854775808</integer>"),
       "60", std::nullopt, "flags missing"},
      {"single element not an integer", entry_xml("60", kOn, "<string>49</string>"), "60", std::nullopt,
       "hotkey 60 parameters unreadable"},
      {"single negative element", entry_xml("60", kOn, ints({-3})), "60", std::nullopt,
       "hotkey 60 parameters unreadable"},
      {"hot key missing", entry_xml("60", kOn, ints({0, 49, 0})), "61", std::nullopt, "hotkey 61 missing"},
      {"hot key not a dictionary", "<key>60</key><string>x</string>", "60", std::nullopt, "hotkey 60 missing"},
      {"entry without keys", "<key>60</key><dict/>", "60", std::nullopt, "hotkey 60 value missing"},
      {"value not a dictionary", "<key>60</key><dict><key>value</key><array/></dict>", "60", std::nullopt,
       "hotkey 60 value missing"},
      {"parameters missing", "<key>60</key><dict><key>value</key><dict/></dict>", "60", std::nullopt,
       "hotkey 60 parameters missing"},
  };
  for (const Case& c : cases) {
    const std::string xml = prefs_xml(c.entry);
    // Running each case in both encodings shows that integer limits and error texts do not depend
    // on the file format.
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (binary ? " (binary)" : " (xml)"));
      auto r = parse(binary ? to_binary(xml) : xml, c.id);
      if (c.want) {
        // An assertion that ends the test is needed here, because the next check dereferences the
        // result.
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, *c.want);
      } else {
        ASSERT_FALSE(r.ok());
        // The error is compared as a value and then as text, which pins both its kind and the
        // prefix that message() adds.
        EXPECT_EQ(r.error(), ImeError::hotkey_read(c.error));
        EXPECT_EQ(r.error().message(), "failed to read symbolic hotkey: " + c.error);
      }
    }
  }
}

// Two kinds of failure are kept apart: a list that parses but has no usable hot key table, and
// bytes that do not parse at all.
TEST(HotkeyReader, MalformedFiles) {
  const std::string no_table =
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>Other</key><dict/></dict></plist>)";
  const std::string root_array = R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)";
  const std::string table_not_dict =
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>AppleSymbolicHotKeys</key><array/></dict></plist>)";
  // A missing table, a root that is no dictionary and a table of the wrong type all give the same
  // message.
  for (const std::string& s : {no_table, root_array, table_not_dict}) {
    auto r = parse(s, "60");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to read symbolic hotkey: AppleSymbolicHotKeys missing");
  }
  // The explicit length of 10 covers the eight header characters and two more bytes, so a correct
  // binary header alone is shown not to be enough. Empty input and XML that breaks off share the
  // same message.
  for (const std::string& s : {std::string(), std::string("not a plist"), std::string("bplist00\x01\x02", 10),
                               std::string("<plist><dict><key>x</key>")}) {
    auto r = parse(s, "60");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "failed to read symbolic hotkey: plist parse error: not a binary or XML property list");
  }
}

TEST(HotkeyReader, ReadsTheFileUnderHome) {
  ScopedHome home;
  // The scratch home starts out empty, so this first read meets a missing file, and the message
  // must name the full path and the system's reason.
  auto missing = read_hotkey("60");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to read symbolic hotkey: cannot open " + home.prefs_file().string() +
                                           ": No such file or directory");

  home.write_prefs(to_binary(prefs_xml(entry_xml("60", kOn, ints({32, 49, 262144})) +
                                       entry_xml("61", kOn, ints({32, 49, 786432})))));
  // The differing flags tell the entries apart: 0x40000 comes from hot key 60, the previous
  // source, and 0xC0000 from 61, the next one.
  EXPECT_EQ(read_previous_input_source_shortcut().value(), (ShortcutEntry{0x40000, 49, true}));
  EXPECT_EQ(read_next_input_source_shortcut().value(), (ShortcutEntry{0xC0000, 49, true}));
  // Read anew each time.
  home.write_prefs(prefs_xml(entry_xml("60", kOff, ints({32, 49, 262144}))));
  // Only the enabled state of hot key 60 changed in the second file, so a value kept from the
  // first read would show up as true.
  EXPECT_EQ(read_hotkey("60").value(), (ShortcutEntry{0x40000, 49, false}));
}

TEST(HotkeyReader, HomeUnsetReadsFromRoot) {
  ScopedHome home;  // restores HOME afterwards
  unsetenv("HOME");
  // The test looks at the path alone, so it does not matter what the machine has there.
  EXPECT_EQ(symbolic_hotkeys_path(), "/Library/Preferences/com.apple.symbolichotkeys.plist");
  // An empty HOME names no folder either: never a path under the working directory.
  setenv("HOME", "", 1);
  EXPECT_EQ(symbolic_hotkeys_path(), "/Library/Preferences/com.apple.symbolichotkeys.plist");
}

TEST(ShortcutList, SystemShortcutsThenFixedEntries) {
  namespace is = platform::input_sources;
  const std::vector<ShortcutEntry> fixed = {{0x60000, 49, true}, {0, 54, true}, {0x40000, 49, true},
                                            {0x100000, 49, true}};
  // The host platform is given a pointer to this local object, which is why the test resets the
  // platform before it returns.
  is::FakeInputSources sources;
  set_host_platform({.input_sources = &sources});
  // A preferences file of another system under HOME is not what answers.
  ScopedHome home;
  // Both hot keys are enabled in this file, so the row where the fake offers nothing would gain
  // two entries if the file were read.
  home.write_prefs(prefs_xml(entry_xml("60", kOn, ints({32, 49, 262144})) + entry_xml("61", kOn, ints({32, 49, 786432}))));

  struct Case {
    const char* what;
    std::optional<is::SwitchShortcut> previous;
    std::optional<is::SwitchShortcut> next;
    bool caps_lock;
    std::vector<ShortcutEntry> system;  // before the fixed entries
  };
  // A shortcut that is not offered and one that is offered but disabled both leave no entry in the
  // list.
  const Case cases[] = {
      {"none offered", std::nullopt, std::nullopt, false, {}},
      {"both enabled, Caps Lock", is::SwitchShortcut{0x40000, 49, true}, is::SwitchShortcut{0xC0000, 49, true}, true,
       {{0x40000, 49, true}, {0xC0000, 49, true}}},
      {"next disabled", is::SwitchShortcut{0x40000, 49, true}, is::SwitchShortcut{}, false, {{0x40000, 49, true}}},
  };
  for (const auto& c : cases) {
    sources.set_switch_shortcut(is::SwitchDirection::Previous, c.previous);
    sources.set_switch_shortcut(is::SwitchDirection::Next, c.next);
    // Vector equality makes the order part of the check: system shortcuts, the fixed four, then
    // key 57 when Caps Lock switches. The second row thus expects 2 + 4 + 1 = 7 entries.
    auto want = c.system;
    want.insert(want.end(), fixed.begin(), fixed.end());
    if (c.caps_lock) want.push_back({0, 57, true});
    EXPECT_EQ(build_ime_shortcut_list(c.caps_lock), want) << c.what;
  }
  // Drops the pointer to the local fake, which would otherwise dangle for later tests.
  set_host_platform({});
}

}  // namespace
}  // namespace lumaphore::input
