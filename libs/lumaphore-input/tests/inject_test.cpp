/*
 * Sends scan codes and text to the injection calls and compares what was posted with exact
 * strings, such as "flags 56 0x20102": the kind of event, the Mac key code and the flags in hex.
 * Reading through posted_keys() or take_posted() also empties the record, so an expected list
 * holds what was posted since the last read. Held modifiers, the Korean composer and the shortcut
 * keys carry over between the calls of a test, so the order of steps matters. The last test runs
 * with an empty host platform and expects refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_fixture.hpp"
#include "lumaphore/input/korean.hpp"

namespace lumaphore::input {
namespace {

using namespace std::chrono_literals;
namespace ev = platform::events;
using testing::down;
using testing::up;
using Strings = std::vector<std::string>;

class InjectTest : public testing::HostTest {};

TEST_F(InjectTest, ModifierStateAndFlags) {
  struct Case {
    const char* what;
    // The second argument of down() and up() is the modifier mask the viewer reports: 1 Shift, 2
    // Control, 4 Option, 8 Command, so 6 is Control with Option.
    std::vector<protocol::ScanCodeEvent> keys;
    Strings posted;
    // In the order the keys went down, not sorted: right Control, then right Option leaves {62,
    // 61}.
    std::vector<std::uint16_t> held_after;
  };
  // A flag word is 0x100, plus a bit for the kind of modifier, plus device bits for the side. Both
  // Shifts give 0x100 + 0x20000 + 0x2 + 0x4 = 0x20106; releasing the left one takes off just 0x2,
  // because the right key still holds the Shift bit.
  const Case cases[] = {
      {"left Shift, right Shift, left Shift up keeps Shift with the right device bit",
       {down(0x2A, 1), down(0x36, 1), up(0x2A, 1)},
       {"flags 56 0x20102", "flags 60 0x20106", "flags 56 0x20104"},
       {60}},
      {"last Shift released drops the flag",
       {down(0x2A, 1), up(0x2A, 0)},
       {"flags 56 0x20102", "flags 56 0x100"},
       {}},
      {"a letter with Shift but no Shift key held gets the default device bit",
       {down(0x1E, 1), up(0x1E, 1)},
       {"down 0 0x20102", "up 0 0x20102"},
       {}},
      {"right Control and right Option use their own codes and device bits",
       {down(0x9D, 2), down(0xE038, 6), down(0x2E, 6)},
       {"flags 62 0x42100", "flags 61 0xc2140", "down 8 0xc2140"},
       {62, 61}},
      {"a modifier the viewer no longer reports is forgotten",
       {down(0x1D, 2), down(0x1E, 0)},
       {"flags 59 0x40101", "down 0 0x100"},
       {}},
      {"E0 forms of the GUI keys",
       {down(0xE05B, 8), down(0xE05C, 8), up(0xE05B, 8)},
       {"flags 55 0x100108", "flags 54 0x100118", "flags 55 0x100110"},
       {54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_held_modifiers();
    for (const auto& k : c.keys) ASSERT_TRUE(inject_input(k).ok());
    EXPECT_EQ(posted_keys(), c.posted);
    EXPECT_EQ(held_modifiers(), c.held_after);
  }
}

TEST_F(InjectTest, CurrentHeldFlags) {
  EXPECT_EQ(current_held_cg_flags(), 0u);
  ASSERT_TRUE(inject_input(down(0x36, 1)).ok());
  ASSERT_TRUE(inject_input(down(0x5B, 9)).ok());
  // 0x4 is right Shift and 0x8 left Command. With nothing held the result is 0, without the 0x100
  // that a posted key still carries.
  EXPECT_EQ(current_held_cg_flags(), 0x100u | 0x20000 | 0x100000 | 0x4 | 0x8);
  clear_held_modifiers();
  EXPECT_EQ(current_held_cg_flags(), 0u);
}

TEST_F(InjectTest, Errors) {
  ASSERT_TRUE(inject_input(down(0x2A, 1)).ok());
  events_.take_posted();
  // This key reports mask 0, which would make a mapped key forget the held Shift. That 56 is still
  // held afterwards shows the mapping is looked up before the modifier state is touched.
  auto r = inject_input(down(0x3A, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no macOS key mapping for Windows scan code 0x3A");
  EXPECT_EQ(held_modifiers(), std::vector<std::uint16_t>{56});  // unchanged

  events_.set_source_status(ev::kCombinedSessionState, ev::SourceStatus::Failed);
  r = inject_input(down(0x1E, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "inject CGEventPost failed: CGEventSource creation failed (Accessibility permission may be required)");
  EXPECT_EQ(inject_text("x").error().message(), r.error().message());
  events_.set_source_status(ev::kCombinedSessionState, ev::SourceStatus::Ok);

  struct Failure {
    // Picks the event whose creation fails. Types 10 and 11 are key-down and key-up, so one half
    // of a pair can fail alone.
    std::function<bool(const ev::Event&)> when;
    std::function<InjectResult()> call;
    const char* text;
  };
  const Failure failures[] = {
      {[](const ev::Event& e) { return e.key_code == 0; }, [] { return inject_input(down(0x1E)); },
       "CGEvent keyboard creation failed"},
      {[](const ev::Event& e) { return e.type == 10; }, [] { return inject_unicode(U"x"); }, "unicode down failed"},
      {[](const ev::Event& e) { return e.type == 11; }, [] { return inject_unicode(U"x"); }, "unicode up failed"},
      {[](const ev::Event& e) { return e.type == 10; }, [] { return inject_backspace(); }, "backspace down failed"},
      {[](const ev::Event& e) { return e.type == 11; }, [] { return inject_backspace(); }, "backspace up failed"},
  };
  for (const auto& f : failures) {
    events_.fail_creation_when(f.when);
    auto result = f.call();
    ASSERT_FALSE(result.ok()) << f.text;
    EXPECT_EQ(result.error(), InjectError::post_failed(f.text));
  }
  events_.fail_creation_when(nullptr);
  events_.take_posted();
  // A failed backspace posts neither half.
  events_.fail_creation_when([](const ev::Event& e) { return e.type == 11; });
  // Just the key-up is refused, yet no key-down comes out: both events have to be created before
  // the first is posted, or a Backspace would be left pressed.
  EXPECT_FALSE(inject_backspace().ok());
  EXPECT_EQ(posted_keys(), Strings{});
  events_.fail_creation_when(nullptr);
  EXPECT_TRUE(inject_unicode(U"").ok());
}

TEST_F(InjectTest, KoreanRouting) {
  set_korean_ime_active(true);
  struct Step {
    protocol::ScanCodeEvent key;
    Strings posted;
  };
  // The steps share one composer and cannot be reordered. The flags show which path a Backspace
  // took: 0x0 when the composer posts it as a pair, 0x100 when it goes out as a plain key.
  const Step steps[] = {
      // Command+C is a shortcut: posted as a key, and so is its release.
      {down(0x5B, 8), {"flags 55 0x100108"}},
      {down(0x2E, 8), {"down 8 0x100108"}},
      {up(0x2E, 8), {"up 8 0x100108"}},
      {up(0x5B, 0), {"flags 55 0x100"}},
      // 'c' alone is composed; its release is not posted.
      {down(0x2E), {"text ㅊ", "text-up"}},
      {up(0x2E), {}},
      // Backspace with text pending goes to the composer; its release is never posted.
      {down(0x0E), {"down 51 0x0", "up 51 0x0"}},
      {up(0x0E), {}},
      // With nothing pending Backspace is a plain key.
      {down(0x0E), {"down 51 0x100"}},
      {up(0x0E), {}},
      // Other keys make the syllable final and are posted.
      {down(0x13), {"text ㄱ", "text-up"}},
      {down(0x1C), {"down 36 0x100"}},
      {up(0x1C), {"up 36 0x100"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("scan " + std::to_string(s.key.scan));
    ASSERT_TRUE(inject_input(s.key).ok());
    EXPECT_EQ(posted_keys(), s.posted);
  }
  EXPECT_EQ(shortcut_keys(), std::vector<std::uint16_t>{});
  // After Enter the composer starts afresh: no Backspace for the next letter.
  ASSERT_TRUE(inject_input(down(0x1E)).ok());
  EXPECT_EQ(posted_keys(), (Strings{"text ㅁ", "text-up"}));
}

TEST_F(InjectTest, ShortcutKeyReleasedByInjectRelease) {
  set_korean_ime_active(true);
  // A held shortcut repeats its key-down; it is remembered once, however long the viewer repeats it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inject_input(down(0x1E, 2)).ok());
  EXPECT_EQ(shortcut_keys(), std::vector<std::uint16_t>{0x1E});
  events_.take_posted();
  ASSERT_TRUE(inject_input(down(0x1E, 2)).ok());
  // The release reports mask 0, as when Control goes up before the letter. The key is matched by
  // scan code and not by modifiers, otherwise A would stay pressed on the host.
  ASSERT_TRUE(inject_release(up(0x1E, 0)).ok());
  EXPECT_EQ(shortcut_keys(), std::vector<std::uint16_t>{});
  EXPECT_EQ(posted_keys(), (Strings{"down 0 0x40101", "up 0 0x100"}));
  // The letter's own release now finds nothing to post.
  ASSERT_TRUE(inject_input(up(0x1E, 0)).ok());
  EXPECT_EQ(posted_keys(), Strings{});
}

TEST_F(InjectTest, KeysGoUnchangedToARemoteDesktopInFront) {
  set_korean_ime_active(true);
  ASSERT_TRUE(inject_input(down(0x13)).ok());  // ㄱ pending
  EXPECT_EQ(posted_keys(), (Strings{"text ㄱ", "text-up"}));
  put_in_front(200, make_app("com.microsoft.rdc.macos"));
  clock_.advance(1s);
  // With ㄱ pending this key would otherwise compose 가. Here it must go out as key 40, and the
  // Backspace after it with its release, which KoreanRouting shows being dropped.
  ASSERT_TRUE(inject_input(down(0x25)).ok());
  ASSERT_TRUE(inject_input(up(0x25)).ok());
  ASSERT_TRUE(inject_input(down(0x0E)).ok());
  ASSERT_TRUE(inject_input(up(0x0E)).ok());
  EXPECT_EQ(posted_keys(), (Strings{"down 40 0x100", "up 40 0x100", "down 51 0x100", "up 51 0x100"}));
  EXPECT_FALSE(has_active_korean_buffer());
}

TEST_F(InjectTest, PacingOnTheClock) {
  // 20 ms after a switch completes, a key waits the remaining 100 ms.
  notify_ime_switch_completed();
  clock_.advance(20ms);
  ASSERT_TRUE(inject_input(down(0x1E)).ok());
  // The settle time is 120 ms in total: 120 - 20 = 100.
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>{100ms});
  clock_.clear_sleeps();
  // The settle time applies once.
  ASSERT_TRUE(inject_input(up(0x1E)).ok());
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>{});

  // Korean keys are spaced 12 ms apart.
  set_korean_ime_active(true);
  ASSERT_TRUE(inject_input(down(0x39)).ok());
  clock_.advance(5ms);
  ASSERT_TRUE(inject_input(up(0x39)).ok());
  clock_.advance(30ms);
  ASSERT_TRUE(inject_input(down(0x39)).ok());
  // 12 - 5 = 7 ms for the release, which is paced like a press. The third key comes 30 ms later,
  // past the 12 ms, and adds no sleep.
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>{7ms});
}

TEST_F(InjectTest, TextAsKeysWhenAVirtualMachineIsInFront) {
  put_in_front(300, make_app("com.vmware.fusion"));
  struct Case {
    std::string text;
    Strings posted;
    // Sleeps expected, one of 2 ms per key. Shift going down and up is not counted: "Ab!" posts
    // ten events but waits three times.
    std::size_t strokes;
  };
  // Hangul is split into the keys that type it: 쀍 is ㅃ, ㅜ, ㅔ, ㄹ, ㄱ, five keys, the first with
  // Shift. A character with no key, such as é, falls back to Unicode text without a wait.
  const Case cases[] = {
      {"Ab!",
       {"flags 56 0x20102", "down 0 0x20102", "up 0 0x20102", "flags 56 0x100", "down 11 0x100", "up 11 0x100",
        "flags 56 0x20102", "down 18 0x20102", "up 18 0x20102", "flags 56 0x100"},
       3},
      {"한", {"down 5 0x100", "up 5 0x100", "down 40 0x100", "up 40 0x100", "down 1 0x100", "up 1 0x100"}, 3},
      {"\u3158", {"down 4 0x100", "up 4 0x100", "down 40 0x100", "up 40 0x100"}, 2},
      {"쀍", {"flags 56 0x20102", "down 12 0x20102", "up 12 0x20102", "flags 56 0x100", "down 45 0x100", "up 45 0x100",
              "down 35 0x100", "up 35 0x100", "down 3 0x100", "up 3 0x100", "down 15 0x100", "up 15 0x100"}, 5},
      {"é", {"text é", "text-up"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    clock_.clear_sleeps();
    ASSERT_TRUE(inject_text(c.text).ok());
    EXPECT_EQ(posted_keys(), c.posted);
    EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>(c.strokes, 2ms));
  }
}

TEST_F(InjectTest, TextAsUnicodeOtherwiseAndPendingSyllableMadeFinal) {
  set_korean_ime_active(true);
  ASSERT_TRUE(inject_input(down(0x13)).ok());
  ASSERT_TRUE(inject_input(down(0x25)).ok());
  events_.take_posted();
  ASSERT_TRUE(inject_text("a😀").ok());
  // No Backspace and no retyped 가: the syllable is already on screen, and making it final just
  // empties the buffer.
  EXPECT_EQ(posted_keys(), (Strings{"text a", "text-up", "text 😀", "text-up"}));
  EXPECT_FALSE(has_active_korean_buffer());
  // Invalid UTF-8 is typed as the replacement character.
  ASSERT_TRUE(inject_text("\xff").ok());
  EXPECT_EQ(posted_keys(), (Strings{"text \uFFFD", "text-up"}));
}

TEST_F(InjectTest, StrokeTables) {
  EXPECT_EQ(ascii_stroke(U'A'), (Stroke{0x1E, true}));
  EXPECT_EQ(ascii_stroke(U'\n'), (Stroke{0x1C, false}));
  EXPECT_EQ(ascii_stroke(U'\r'), (Stroke{0x1C, false}));
  EXPECT_EQ(ascii_stroke(U'~'), (Stroke{0x29, true}));
  EXPECT_EQ(ascii_stroke(U'"'), (Stroke{0x28, true}));
  EXPECT_EQ(ascii_stroke(U'|'), (Stroke{0x2B, true}));
  EXPECT_EQ(ascii_stroke(U'é'), std::nullopt);
  int base = 0, shifted = 0;
  // Walking the whole ASCII range makes an added or lost entry show in the counts. Without the
  // capitals, 21 shifted symbols remain: 10 on the digit keys and 11 on the punctuation keys.
  for (char32_t c = 0; c < 128; ++c) {
    if (base_scan(c)) ++base;
    if (auto s = ascii_stroke(c); s && s->shift && !(c >= U'A' && c <= U'Z')) ++shifted;
  }
  EXPECT_EQ(base, 51);
  EXPECT_EQ(shifted, 21);
  EXPECT_EQ(hangul_key_letters(U'가'), "rk");
  EXPECT_EQ(hangul_key_letters(U'힣'), "glg");
  EXPECT_EQ(hangul_key_letters(U'ㄳ'), "rt");
  EXPECT_EQ(hangul_key_letters(U'ㅣ'), "l");
  EXPECT_EQ(hangul_key_letters(U'a'), std::nullopt);
}

TEST_F(InjectTest, RightOptionTap) {
  ASSERT_TRUE(tap_right_option().ok());
  // Both halves are modifier changes, not key events: 0x80140 is 0x100 + 0x80000 for Option + 0x40
  // for the right side.
  EXPECT_EQ(posted_keys(), (Strings{"flags 61 0x80140", "flags 61 0x100"}));
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{30ms, 30ms}));
}

TEST_F(InjectTest, KeyTargetProcess) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> pid;
  };
  // One optional sign, then digits to the end of the text, within the signed 32-bit range:
  // 2147483647 passes and 2147483648 gives nothing instead of wrapping.
  for (const Case& c : {Case{"1234", 1234}, Case{"+42", 42}, Case{"-7", -7}, Case{"2147483647", 2147483647},
                        Case{"-2147483648", INT32_MIN}, Case{"2147483648", std::nullopt}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"12a", std::nullopt}, Case{" 12", std::nullopt},
                        Case{"+-3", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_inject_pid(c.text), c.pid) << c.text;
  }
  setenv(kInjectPidVariable, "4321", 1);
  // The variable is read once and kept, so a new value takes effect only after this reset.
  reset_injection_state();
  ASSERT_TRUE(inject_input(down(0x1E)).ok());
  EXPECT_EQ(posted_keys(), Strings{"down 0 0x100 @4321"});
  // Read once: a later change is not seen.
  setenv(kInjectPidVariable, "55", 1);
  EXPECT_EQ(key_target_pid(), 4321);

  setenv(kInjectPidVariable, "not a number", 1);
  reset_injection_state();
  ASSERT_TRUE(inject_input(down(0x1E)).ok());
  // An unusable value counts as no target: the key is posted without a pid rather than refused.
  EXPECT_EQ(posted_keys(), Strings{"down 0 0x100"});
}

TEST_F(InjectTest, KoreanFlagChangeResetsTheComposer) {
  set_korean_ime_active(true);
  ASSERT_TRUE(inject_input(down(0x13)).ok());
  EXPECT_TRUE(has_active_korean_buffer());
  // Setting the same value again must not lose a half-typed syllable.
  set_korean_ime_active(true);  // no change
  EXPECT_TRUE(has_active_korean_buffer());
  set_korean_ime_active(false);
  EXPECT_FALSE(has_active_korean_buffer());
  EXPECT_FALSE(korean_ime_active());
}

TEST(InjectOnLinux, AnswersThatInjectionIsUnsupported) {
  // This test does without the fixture and takes the platform away itself, so that the calls below
  // have no host to post to.
  set_host_platform({});
  reset_injection_state();
  for (auto r : {inject_input(down(0x1E)), inject_text("a"), tap_right_option(),
                 inject_mouse(protocol::MouseEvent{protocol::MouseKind::Down, 1, 1, protocol::MouseButton::Left, 0, 0, 0})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "scan-code injection is only implemented on macOS");
  }
  EXPECT_FALSE(pointer_position());
  reset_frontmost_cache();
  EXPECT_FALSE(frontmost_bundle_id());
  reset_pointer_state_fully();
}

}  // namespace
}  // namespace lumaphore::input
