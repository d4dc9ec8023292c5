// The desktop's input-source switching keys on Linux: accelerators as key
// code and flags, and GSettings read through the in-memory backend.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "lumaphore/platform/input_sources/input_sources.hpp"

namespace lumaphore::platform::input_sources {
namespace {

TEST(Accelerator, ReadsModifiersAndKey) {
  struct Case {
    const char* text;
    std::optional<SwitchShortcut> want;
  };
  // The expected flags are sums of the modifier bits: Shift 0x20000 and Command 0x100000 give
  // 0x120000, Control 0x40000 and Option 0x80000 give 0xC0000.
  const Case cases[] = {
      {"<Super>space", SwitchShortcut{0x100000, 49, true}},
      {"<Shift><Super>space", SwitchShortcut{0x120000, 49, true}},
      {"<Control>space", SwitchShortcut{0x40000, 49, true}},
      {"<Primary><Alt>Tab", SwitchShortcut{0xC0000, 48, true}},
      {"<Ctrl><Shift>k", SwitchShortcut{0x60000, 40, true}},
      {"F5", SwitchShortcut{0, 96, true}},
      {"XF86Keyboard", std::nullopt},  // no Mac key code
      {"<Super>", std::nullopt},       // no key
      {"<Super space", std::nullopt},  // unclosed modifier
      {"<Bogus>space", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_accelerator(c.text), c.want) << c.text;
  // At 300 bytes the text is over the 256-byte limit and is refused before any parsing.
  EXPECT_EQ(parse_accelerator(std::string(300, 'a')), std::nullopt);
}

class GSettingsShortcut : public ::testing::Test {
 protected:
  // This must run before GSettings first creates its default backend, since the variable is read
  // then. The memory backend keeps the test's writes out of the user's real desktop settings.
  static void SetUpTestSuite() { setenv("GSETTINGS_BACKEND", "memory", 1); }
  // Looks the schema up without opening it, because g_settings_new aborts the process when the
  // schema is missing. Tests that call set() have to check this first.
  static bool schema_installed() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kKeybindingsSchema, TRUE) : nullptr;
    if (schema == nullptr) return false;
    g_settings_schema_unref(schema);
    return true;
  }
  static void set(const char* key, std::initializer_list<const char*> values) {
    std::vector<const gchar*> list(values.begin(), values.end());
    // g_settings_set_strv finds the end of the list by its null entry, so an empty list is passed
    // as a single null.
    list.push_back(nullptr);
    // This is a separate object from the one the code under test opens, but both use the process's
    // default backend, so the new value is visible to the next read.
    GSettings* settings = g_settings_new(kKeybindingsSchema);
    ASSERT_TRUE(g_settings_set_strv(settings, key, list.data()));
    g_object_unref(settings);
  }
};

TEST_F(GSettingsShortcut, TheDesktopsKeysAnswerEachDirection) {
  if (!schema_installed()) GTEST_SKIP() << "the desktop's key-binding schema is not installed";
  auto& sources = system_input_sources();
  set(kSwitchNextKey, {"<Super>space", "XF86Keyboard"});
  set(kSwitchPreviousKey, {"<Shift><Super>space"});
  // Only the first of the two entries is used; the one without a Mac key code after it does no
  // harm.
  EXPECT_EQ(sources.switch_shortcut(SwitchDirection::Next), (SwitchShortcut{0x100000, 49, true}));
  EXPECT_EQ(sources.switch_shortcut(SwitchDirection::Previous), (SwitchShortcut{0x120000, 49, true}));
  // No key bound: the action is there, disabled.
  set(kSwitchPreviousKey, {});
  // A default SwitchShortcut has enabled set to false and is not the same as nullopt, which would
  // mean the action itself is absent.
  EXPECT_EQ(sources.switch_shortcut(SwitchDirection::Previous), SwitchShortcut{});
  set(kSwitchPreviousKey, {"disabled"});
  EXPECT_EQ(sources.switch_shortcut(SwitchDirection::Previous), SwitchShortcut{});
  // A first key without a Mac key code answers none.
  set(kSwitchNextKey, {"XF86Keyboard", "<Super>space"});
  // The second entry would parse, but it is not tried as a fallback.
  EXPECT_EQ(sources.switch_shortcut(SwitchDirection::Next), std::nullopt);
}

TEST_F(GSettingsShortcut, NoSchemaOrKeyAnswersNone) {
  // An unknown schema ends at the lookup, so this check works on machines with or without the
  // desktop's schema.
  EXPECT_EQ(gsettings_shortcut("org.lumaphore.no-such-schema", kSwitchNextKey), std::nullopt);
  if (schema_installed()) {
    // The missing-key path can only be reached once the schema is found, hence the condition.
    EXPECT_EQ(gsettings_shortcut(kKeybindingsSchema, "no-such-key"), std::nullopt);
  }
}

}  // namespace
}  // namespace lumaphore::platform::input_sources
