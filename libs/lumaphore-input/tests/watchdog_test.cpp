/*
 * Tests the tracking of keys that stay pressed too long and their release, first on a KeyWatchdog
 * value and then through the library's global functions with a fake host. Times are passed in as
 * arguments, so key age is tested without sleeping. The global state outlives a test, so the
 * fixture resets it before and after each one.
 */
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "lumaphore/input/ime.hpp"
#include "lumaphore/input/watchdog.hpp"
#include "lumaphore/platform/input_sources/fake.hpp"

namespace lumaphore::input {
namespace {

using protocol::ImeLayout;
using Keys = std::vector<std::uint16_t>;
using Strings = std::vector<std::string>;

protocol::ScanCodeEvent press(std::uint16_t scan, std::uint64_t at) { return {scan, protocol::KeyDirection::Down, 0, at}; }
protocol::ScanCodeEvent release(std::uint16_t scan) { return {scan, protocol::KeyDirection::Up, 0, 0}; }

constexpr std::uint64_t T = 1'700'000'000'000'000;

TEST(KeyWatchdog, StuckKeys) {
  KeyWatchdog w;
  w.track_scan(press(0x1E, T));
  w.track_scan(press(0x2A, T + 1'000'000));
  // The ages here are 2'900'000 and 1'900'000, both under the limit of 3'000'000.
  EXPECT_EQ(w.stuck_keys(T + 2'900'000), Keys{});
  // An age of exactly the limit already counts as stuck.
  EXPECT_EQ(w.stuck_keys(T + 3'000'000), Keys{0x1E});
  // Auto-repeat renews the press time.
  w.track_scan(press(0x1E, T + 2'000'000));
  // The renewed 0x1E is now 2'000'000 old, while 0x2A has reached 3'000'000.
  EXPECT_EQ(w.stuck_keys(T + 4'000'000), Keys{0x2A});
  // A press time ahead of the clock counts as just pressed.
  EXPECT_EQ(w.stuck_keys(T - 5'000'000), Keys{});
  w.track_scan(release(0x2A));
  EXPECT_EQ(w.pressed_keys(), Keys{0x1E});
  w.clear_stuck({0x1E});
  EXPECT_EQ(w.pressed_keys(), Keys{});
  w.track_scan(press(0x30, T));
  w.track_scan(press(0x10, T));
  w.layout = ImeLayout::Korean;
  // Returns the keys in ascending order, though 0x30 was pressed first, with whether the layout
  // was Korean. The keys are forgotten but the layout stays.
  auto [keys, korean] = w.on_session_end();
  EXPECT_EQ(keys, (Keys{0x10, 0x30}));
  EXPECT_TRUE(korean);
  EXPECT_EQ(w.layout, ImeLayout::Korean);
  EXPECT_EQ(w.release_all_pending(), Keys{});
}

TEST(KeyWatchdog, ShouldResetOnDisconnect) {
  EXPECT_TRUE(should_reset_on_disconnect(ImeLayout::Korean));
  EXPECT_FALSE(should_reset_on_disconnect(ImeLayout::English));
  EXPECT_FALSE(should_reset_on_disconnect(ImeLayout::Japanese));
  // A layout that could not be read does not count as Korean.
  EXPECT_FALSE(should_reset_on_disconnect(Err{ImeError::unsupported()}));
}

class WatchdogTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Comes after the base set-up so that this fixture's own input sources are the ones in place.
    set_host_platform({&events_, &windows_, &process_, &sources_, nullptr});
    reset_ime_switching_state();
    reset_watchdog();
  }
  void TearDown() override {
    reset_ime_switching_state();
    reset_watchdog();
    HostTest::TearDown();
  }
  platform::input_sources::FakeInputSources sources_;
};

TEST_F(WatchdogTest, FlushReleasesStuckKeysOnce) {
  track_scan_code(press(0x1E, T));
  // One unit short of the limit.
  EXPECT_EQ(flush_stuck_keys(T + 2'999'999), Keys{});
  EXPECT_EQ(posted_keys(), Strings{});
  EXPECT_EQ(flush_stuck_keys(T + 3'000'000), Keys{0x1E});
  EXPECT_EQ(posted_keys(), Strings{"up 0 0x100"});
  EXPECT_EQ(flush_stuck_keys(T + 9'000'000), Keys{});
  EXPECT_EQ(watchdog_pressed_keys(), Keys{});
}

TEST_F(WatchdogTest, ReleaseFailuresDoNotStopTheOthers) {
  set_korean_ime_active(true);
  ASSERT_TRUE(inject_input(testing::down(0x1E, 2)).ok());  // a Korean shortcut letter
  EXPECT_EQ(shortcut_keys(), Keys{0x1E});
  // Drops the events of the injected press, so that the later check sees releases only.
  events_.take_posted();
  track_scan_code(press(0x3A, T));  // Caps Lock: no key to post
  track_scan_code(press(0x1E, T));
  // Both keys are reported and forgotten, although just one of them has an event to post.
  EXPECT_EQ(flush_stuck_keys(T + 3'000'000), (Keys{0x1E, 0x3A}));
  EXPECT_EQ(posted_keys(), Strings{"up 0 0x100"});
  EXPECT_EQ(shortcut_keys(), Keys{});
  EXPECT_EQ(watchdog_pressed_keys(), Keys{});
}

TEST_F(WatchdogTest, SessionEndReleasesInAscendingOrder) {
  ASSERT_TRUE(inject_input(testing::down(0x2A, 1)).ok());
  ASSERT_TRUE(inject_mouse(MouseEvent{protocol::MouseKind::Down, 0, 0, protocol::MouseButton::Left, 0, 0, 0}).ok());
  events_.take_posted();
  track_scan_code(press(0x2A, T));
  track_scan_code(press(0x1E, T));
  handle_session_end();
  // 0x1E goes first although 0x2A was tracked first; the modifier is released as a flags event.
  EXPECT_EQ(posted_keys(), (Strings{"up 0 0x100", "flags 56 0x100"}));
  EXPECT_EQ(held_modifiers(), Keys{});
  EXPECT_EQ(sources_.current_queries(), 0);  // layout English: the system is not asked
  // The pressed button was forgotten: a move is a plain move.
  ASSERT_TRUE(inject_mouse(MouseEvent{protocol::MouseKind::Move, 0, 0, protocol::MouseButton::Left, 0, 0, 0}).ok());
  // Type 5 is a plain move; a drag would mean the button still counted as held.
  EXPECT_EQ(events_.take_posted().at(0).event.type, 5u);
}

TEST_F(WatchdogTest, SessionEndInKorean) {
  struct Case {
    const char* system;
    std::vector<std::string> selections;
    ImeLayout layout_after;
  };
  const Case cases[] = {
      {"com.apple.keylayout.ABC", {}, ImeLayout::Korean},  // already English: nothing switched
      {"com.apple.inputmethod.Korean.2SetKorean", {"com.apple.keylayout.ABC"}, ImeLayout::English},
      {"xyz", {}, ImeLayout::Korean},  // unreadable: logged, nothing switched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    reset_ime_switching_state();
    clock_.advance(std::chrono::seconds(1));
    sources_.clear_selections();
    sources_.set_current(c.system);
    // Set again for each row, because a successful switch leaves the tracked layout English.
    track_ime_layout(ImeLayout::Korean);
    handle_session_end();
    EXPECT_EQ(sources_.selections(), c.selections);
    EXPECT_EQ(watchdog_layout(), c.layout_after);
  }
}

}  // namespace
}  // namespace lumaphore::input
