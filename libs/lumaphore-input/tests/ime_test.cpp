/*
 * Tests input source switching from recognising source ids up to whole commands, and the MainQueue
 * that runs tasks on one thread. A switch selects a source, waits and verifies it; if it did not
 * take, the system's "previous" and then "next" hot keys are tried. A successful switch raises the
 * generation, is remembered for a short while and schedules background checks that select again if
 * the source drifts. That state is process-wide, so ImeTest resets it around each test and moves
 * time by hand.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host_fixture.hpp"
#include "lumaphore/input/ime.hpp"
#include "lumaphore/input/main_queue.hpp"
#include "lumaphore/platform/input_sources/fake.hpp"
#include "test_support.hpp"

namespace lumaphore::input {
namespace {

using namespace std::chrono_literals;
using protocol::ImeLayout;
namespace ev = platform::events;

// A switch selects kAbc, kKorean or kJapanese. kUs is never selected by a switch here, but it is
// accepted as English.
constexpr const char* kAbc = "com.apple.keylayout.ABC";
constexpr const char* kUs = "com.apple.keylayout.US";
constexpr const char* kKorean = "com.apple.inputmethod.Korean.2SetKorean";
constexpr const char* kJapanese = "com.apple.inputmethod.Japanese";

// Builds a preferences file with the two hot keys, both enabled or both disabled. The second
// parameter is the key code, 49, and the third the modifier flags: 262144 is 0x40000 for entry 60
// and 786432 is 0xC0000 for entry 61, the values the tests look for in posted events.
std::string hotkeys_xml(bool enabled) {
  const std::string on = enabled ? "<true/>" : "<false/>";
  auto entry = [&](const char* id, int flags) {
    return std::string("<key>") + id + "</key><dict><key>enabled</key>" + on +
           "<key>value</key><dict><key>parameters</key><array><integer>32</integer><integer>49</integer><integer>" +
           std::to_string(flags) + "</integer></array></dict></dict>";
  };
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AppleSymbolicHotKeys</key><dict>" +
         entry("60", 262144) + entry("61", 786432) + "</dict></dict></plist>";
}

class ImeTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Has to follow the base SetUp, which installs a platform without input sources.
    set_host_platform({&events_, &windows_, &process_, &sources_, nullptr});
    reset_ime_switching_state();
    sources_.set_current(kAbc);
  }
  void TearDown() override {
    // Drops pending checks while the fake sources are still installed. The post hook goes as well,
    // since the tests' lambdas capture the fixture.
    reset_ime_switching_state();
    events_.on_post(nullptr);
    HostTest::TearDown();
  }
  // Advances the clock and waits for the background check that falls due.
  void run_check_after(std::chrono::milliseconds d) {
    // Read before the clock moves; a check that finished quickly would otherwise be counted
    // already, and the wait would be for one that never comes. A failed ASSERT here leaves just
    // this helper, not the calling test.
    const auto before = reconcile_checks_run();
    clock_.advance(d);
    ASSERT_TRUE(wait_reconcile_checks(before + 1, 5s));
  }

  platform::input_sources::FakeInputSources sources_;
  testing::ScopedHome home_;
  MacOsImeBackend ime_;
};

TEST(ImeSourceIds, Recognition) {
  struct Case {
    const char* id;
    bool korean, english, japanese;
  };
  // Korean is looked for first, and English is more than one id: ABC and the US layouts count,
  // while other keyboard layouts such as German do not.
  const Case cases[] = {
      {kAbc, false, true, false},
      {kUs, false, true, false},
      {"com.apple.keylayout.USInternational-PC", false, true, false},
      {kKorean, true, false, false},
      {"com.apple.keylayout.Korean", true, false, false},
      {"com.apple.inputmethod.Korean.390", true, false, false},
      {"org.example.KOREAN.US", true, false, false},  // Korean wins over the "US" in it
      {kJapanese, false, false, true},
      {"com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese", false, false, true},
      {"com.apple.keylayout.German", false, false, false},
      {"com.apple.keylayout.abc", false, false, false},  // case-sensitive
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_korean_source_id(c.id), c.korean) << c.id;
    EXPECT_EQ(is_english_source_id(c.id), c.english) << c.id;
    EXPECT_EQ(is_japanese_source_id(c.id), c.japanese) << c.id;
  }
}

TEST_F(ImeTest, CurrentLayout) {
  // A row with a layout expects success; a row without one expects the error text. A missing id
  // stands for a null answer from the system.
  struct Case {
    std::optional<std::string> id;
    std::optional<ImeLayout> layout;
    std::string error;
  };
  const Case cases[] = {
      {kAbc, ImeLayout::English, ""},
      {kKorean, ImeLayout::Korean, ""},
      {"com.apple.inputmethod.Kotoeri.Japanese", ImeLayout::Japanese, ""},
      {std::nullopt, std::nullopt, "TISCopyCurrentKeyboardInputSource returned null"},
      {"com.apple.keylayout.German", std::nullopt, "unknown input source id: com.apple.keylayout.German"},
  };
  for (const auto& c : cases) {
    sources_.set_current(c.id);
    auto r = ime_.current();
    if (c.layout) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.layout);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // An unknown source fails every operation.
  sources_.set_current("xyz");
  // Even switch_to, which is given its target, reads the current source first and so fails on an
  // unknown one.
  for (auto r : {ime_.toggle(), ime_.cycle(), ime_.switch_to(ImeLayout::Korean)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unknown input source id: xyz");
  }
}

TEST_F(ImeTest, ASwitchThatTakes) {
  const auto g0 = switch_generation();
  auto r = ime_.switch_to(ImeLayout::Korean);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ImeLayout::Korean);
  EXPECT_EQ(sources_.selections(), std::vector<std::string>{kKorean});
  EXPECT_EQ(MacOsImeBackend::last_switch_method(), SwitchMethod::TisSelect);
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>{50ms});  // one verification
  EXPECT_EQ(switch_generation(), g0 + 1);
  EXPECT_TRUE(reconcile_pending());
  // The three checks find nothing to do.
  run_check_after(400ms);
  run_check_after(600ms);
  run_check_after(1000ms);
  // The checks fell due after 400, 1000 and 2000 ms of clock advance, and the third was the last.
  EXPECT_FALSE(reconcile_pending());
  EXPECT_EQ(sources_.selections().size(), 1u);
}

TEST_F(ImeTest, ASwitchThatNeedsTheHotKeyFallback) {
  home_.write_prefs(hotkeys_xml(true));
  // Selections are still recorded but no longer change the current source, so verification fails
  // and the hot keys get their turn.
  sources_.set_selection_takes(false);
  // The system reacts to the "previous input source" hot key (Control+Space here).
  events_.on_post([&](const ev::Posted& p) {
    if (p.event.key_code == 49 && p.event.type == 10 && p.event.flags == 0x40000) sources_.set_current(kKorean);
  });
  auto r = ime_.switch_to(ImeLayout::Korean);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(MacOsImeBackend::last_switch_method(), SwitchMethod::ShortcutFallback);
  auto posted = events_.take_posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].event.type, 10u);
  EXPECT_EQ(posted[1].event.type, 11u);
  // The release carries the same modifier flag as the press; 0x40000 is the 262144 from entry 60.
  EXPECT_EQ(posted[1].event.flags, 0x40000u);
  EXPECT_EQ(posted[0].tap, ev::Tap::Hid);
  // The first 50 ms is the verification of the direct selection. The other three waits belong to
  // the one hot key that was needed.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{50ms, 30ms, 80ms, 50ms}));
}

TEST_F(ImeTest, TheNextHotKeyWhenThePreviousOneDoesNothing) {
  home_.write_prefs(hotkeys_xml(true));
  sources_.set_selection_takes(false);
  events_.on_post([&](const ev::Posted& p) {
    // Reacts just to the flags of entry 61. The first hot key therefore posts its press and
    // release in vain, and the second adds two more events, which makes the four counted below.
    if (p.event.type == 11 && p.event.flags == 0xC0000) sources_.set_current(kKorean);
  });
  ASSERT_TRUE(ime_.switch_to(ImeLayout::Korean).ok());
  EXPECT_EQ(MacOsImeBackend::last_switch_method(), SwitchMethod::ShortcutFallback);
  EXPECT_EQ(events_.take_posted().size(), 4u);
}

TEST_F(ImeTest, AllFallbacksExhausted) {
  sources_.set_current(kKorean);
  sources_.set_selection_takes(false);
  const auto g0 = switch_generation();
  // Disabled hot keys and a missing preferences file must end the same way: no event is posted,
  // the generation stays put and no checks are scheduled. The error names source ids, not layouts.
  for (bool prefs_present : {true, false}) {
    SCOPED_TRACE(prefs_present ? "hot keys disabled" : "no preferences file");
    if (prefs_present) home_.write_prefs(hotkeys_xml(false));
    auto r = ime_.switch_to(ImeLayout::English);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ImeError::all_fallbacks_failed(kAbc, kKorean));
    EXPECT_EQ(r.error().message(),
              "IME switch failed after all fallbacks (target=com.apple.keylayout.ABC, "
              "actual=com.apple.inputmethod.Korean.2SetKorean)");
    EXPECT_EQ(MacOsImeBackend::last_switch_method(), SwitchMethod::Exhausted);
    EXPECT_EQ(switch_generation(), g0);
    EXPECT_FALSE(reconcile_pending());
    EXPECT_EQ(events_.take_posted().size(), 0u);
    // Makes the second pass run without a preferences file.
    std::filesystem::remove(home_.prefs_file());
  }
}

TEST_F(ImeTest, HotKeyPostingFailuresCostOnlyThatFallback) {
  home_.write_prefs(hotkeys_xml(true));
  sources_.set_selection_takes(false);
  // Press and release must both exist before either is posted. If creating the release fails after
  // the press went out, the key would stay down; hence no event at all is expected at the end.
  events_.fail_creation_when([](const ev::Event& e) { return e.type == 11; });
  EXPECT_FALSE(ime_.switch_to(ImeLayout::Korean).ok());
  events_.fail_creation_when(nullptr);
  events_.set_source_status(ev::kCombinedSessionState, ev::SourceStatus::Failed);
  EXPECT_FALSE(ime_.switch_to(ImeLayout::Korean).ok());
  EXPECT_EQ(events_.take_posted().size(), 0u);
  // One direct selection for each of the two switches: trouble with the hot keys does not affect
  // the step before them.
  EXPECT_EQ(sources_.selections().size(), 2u);
}

TEST_F(ImeTest, SelectionErrors) {
  // An error from the selection itself ends the switch at once, without trying the hot keys, so no
  // method is recorded for either attempt.
  sources_.uninstall(kKorean);
  auto r = ime_.switch_to(ImeLayout::Korean);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "input source not found: com.apple.inputmethod.Korean.2SetKorean");
  sources_.set_select_status(-50);
  r = ime_.switch_to(ImeLayout::Japanese);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "TISSelectInputSource failed: OSStatus=-50");
  EXPECT_EQ(MacOsImeBackend::last_switch_method(), std::nullopt);
}

TEST_F(ImeTest, EnglishVariantsVerify) {
  sources_.set_current(kKorean);
  ASSERT_TRUE(ime_.switch_to(ImeLayout::English).ok());
  // The system settles on the US layout rather than ABC: still English.
  sources_.set_current(kUs);
  // The source stays on US while ABC is asked for. Verification goes by layout, not by exact id,
  // so this passes without a fallback.
  sources_.set_selection_takes(false);
  clock_.advance(100ms);
  ASSERT_TRUE(ime_.switch_to(ImeLayout::English).ok());  // within 750 ms: forced
  EXPECT_EQ(MacOsImeBackend::last_switch_method(), SwitchMethod::TisSelect);
  EXPECT_EQ(sources_.selections(), (std::vector<std::string>{kAbc, kAbc}));
}

TEST_F(ImeTest, AlreadyActiveSkipsThenToggleUsesTheRememberedTarget) {
  sources_.set_current(kKorean);
  // Korean is already active and nothing was requested shortly before, so the switch succeeds
  // without a selection and without scheduling checks.
  auto r = ime_.switch_to(ImeLayout::Korean);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ImeLayout::Korean);
  EXPECT_TRUE(sources_.selections().empty());
  EXPECT_FALSE(reconcile_pending());
  clock_.advance(300ms);
  r = ime_.toggle();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ImeLayout::English);
  EXPECT_EQ(sources_.selections(), std::vector<std::string>{kAbc});
}

TEST_F(ImeTest, QuickTogglesFollowTheRequestedTarget) {
  ASSERT_EQ(*ime_.toggle(), ImeLayout::Korean);
  sources_.set_current(kAbc);  // the system has not caught up
  clock_.advance(100ms);
  // The first toggle asked for Korean 100 ms ago, and that counts for more than the reported ABC.
  // Going by the report would select Korean a second time.
  ASSERT_EQ(*ime_.toggle(), ImeLayout::English);
  EXPECT_EQ(sources_.selections(), (std::vector<std::string>{kKorean, kAbc}));
  // Once the memory has aged, the system's report counts again.
  reset_ime_switching_state();  // drops the pending checks and the memory
  sources_.set_current(kJapanese);
  // Toggling leads from Japanese to English, as it does from Korean; it is from English that it
  // leads to Korean.
  ASSERT_EQ(*ime_.toggle(), ImeLayout::English);
}

TEST_F(ImeTest, SwitchToTheSameLayoutWithinTheWindowForcesASelection) {
  sources_.set_current(kKorean);
  const auto g0 = switch_generation();
  ASSERT_TRUE(ime_.switch_to(ImeLayout::English).ok());
  clock_.advance(200ms);
  // ABC is already active by now, but 200 ms is inside the 750 ms window, so the source is
  // selected again and the generation rises a second time.
  ASSERT_TRUE(ime_.switch_to(ImeLayout::English).ok());
  EXPECT_EQ(sources_.selections(), (std::vector<std::string>{kAbc, kAbc}));
  EXPECT_EQ(switch_generation(), g0 + 2);
}

TEST_F(ImeTest, Cycle) {
  for (auto want : {ImeLayout::Korean, ImeLayout::Japanese, ImeLayout::English}) {
    auto r = ime_.cycle();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, want);
    clock_.advance(1s);
    // Without the remembered target the next round starts from the source the fake reports, which
    // the previous selection has changed.
    reset_ime_switching_state();
  }
  EXPECT_EQ(sources_.selections(), (std::vector<std::string>{kKorean, kJapanese, kAbc}));
}

TEST_F(ImeTest, DriftIsReselectedByTheNextCheck) {
  ASSERT_TRUE(ime_.switch_to(ImeLayout::Korean).ok());
  const auto g1 = switch_generation();
  clock_.advance(300ms);
  sources_.set_current(kAbc);  // drifted back
  // 300 + 100 ms reaches the first check at 400 ms. It sees ABC where Korean was requested and
  // selects Korean again; the two later checks find it in place, so the count stays at two.
  run_check_after(100ms);
  EXPECT_EQ(sources_.selections(), (std::vector<std::string>{kKorean, kKorean}));
  EXPECT_EQ(switch_generation(), g1);  // a re-selection is not a new switch
  EXPECT_TRUE(reconcile_pending());
  run_check_after(600ms);
  run_check_after(1000ms);
  EXPECT_EQ(sources_.selections().size(), 2u);
}

TEST_F(ImeTest, ANewerSwitchSupersedesTheOlderChecks) {
  ASSERT_TRUE(ime_.switch_to(ImeLayout::Korean).ok());
  clock_.advance(200ms);
  ASSERT_TRUE(ime_.switch_to(ImeLayout::English).ok());
  // Leaves the list to what the check selects. Putting the source back to Korean below is the
  // drift it has to correct.
  sources_.clear_selections();
  // At the older switch's 400 ms mark nothing runs; the newer switch's check
  // comes 400 ms after it and acts for English only.
  sources_.set_current(kKorean);
  run_check_after(400ms);
  EXPECT_EQ(sources_.selections(), std::vector<std::string>{kAbc});
}

TEST_F(ImeTest, HandleCommand) {
  auto r = handle_ime_command(ImeCommand::switch_to(ImeLayout::Korean));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->layout, ImeLayout::Korean);
  EXPECT_GT(r->timestamp_us, 0u);
  EXPECT_TRUE(korean_ime_active());
  // The layout changed, so the next key waits for it to settle.
  clock_.clear_sleeps();
  ASSERT_TRUE(inject_input(testing::down(0x39)).ok());
  // The first sleep is the settling wait because the list was cleared; otherwise the switch's own
  // 50 ms verification would stand in front.
  EXPECT_EQ(clock_.sleeps().front(), 120ms);

  r = handle_ime_command(ImeCommand::cycle());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->layout, ImeLayout::Japanese);
  // The flag follows the layout a command ends with: set by the switch to Korean, cleared by the
  // cycle to Japanese.
  EXPECT_FALSE(korean_ime_active());

  reset_ime_switching_state();  // no remembered target: the system's report decides
  sources_.set_current("xyz");
  auto failed = handle_ime_command(ImeCommand::toggle());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "unknown input source id: xyz");
}

TEST_F(ImeTest, ToggleWithAWindowsGuestInFrontTapsRightOptionFirst) {
  put_in_front(400, make_app("org.virtualbox.app.VirtualBoxVM"));
  // Throws away anything posted so far, so that the comparison below sees the toggle's events
  // alone.
  events_.take_posted();
  auto r = handle_ime_command(ImeCommand::toggle());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->layout, ImeLayout::Korean);
  // The tap is a pair of modifier changes for key code 61: the press has flags 0x80140, the
  // release goes back to 0x100.
  EXPECT_EQ(posted_keys(), (std::vector<std::string>{"flags 61 0x80140", "flags 61 0x100"}));
  EXPECT_EQ(sources_.selections(), std::vector<std::string>{kKorean});

  // A failed tap does not stop the toggle.
  reset_ime_switching_state();
  clock_.advance(1s);
  // Makes creating the tap's events fail. The first toggle left Korean active, so this one is
  // expected to reach English.
  events_.fail_creation_when([](const ev::Event& e) { return e.key_code == 61; });
  r = handle_ime_command(ImeCommand::toggle());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->layout, ImeLayout::English);
}

TEST(ImeOnLinux, SwitchingIsNotOffered) {
  // An empty platform offers no input sources. This is also the state HostTest leaves behind, so
  // nothing needs restoring.
  set_host_platform({});
  auto r = handle_ime_command(ImeCommand::toggle());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IME switching is only implemented on macOS");
  EXPECT_EQ(MacOsImeBackend().current().error(), ImeError::unsupported());
}

TEST(MainQueue, RunsTasksOnItsOwnThread) {
  MainQueue q;
  EXPECT_FALSE(q.is_current());
  const auto caller = std::this_thread::get_id();
  // run_sync waits for the task and passes its result back to the caller.
  auto id = q.run_sync([] { return std::this_thread::get_id(); });
  EXPECT_NE(id, caller);
  // Nested submissions from the queue's thread run directly instead of waiting on themselves.
  int nested = q.run_sync([&] { return q.run_sync([&] { return q.is_current() ? 7 : 0; }); });
  EXPECT_EQ(nested, 7);
  // Several threads at once: every task runs, one at a time.
  int counter = 0;
  // The counter is a plain int on purpose of the check: it reaches 4 x 100 = 400 reliably because
  // the queue's single thread does the increments, not the four submitting threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) q.run_sync([&] { ++counter; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 400);
  // After this run_sync still has to give its caller a result, while post reports with false that
  // the task was not accepted.
  q.shutdown();
  EXPECT_EQ(q.run_sync([] { return 5; }), 5);  // after shutdown: inline
  EXPECT_FALSE(q.post([] {}));
}

}  // namespace
}  // namespace lumaphore::input
