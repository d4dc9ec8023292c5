// The input forwarding calls against a recording control session.

#include <gtest/gtest.h>

#include "bridge/api.hpp"
#include "input/adoption.hpp"
#include "input_fixture.hpp"

namespace lumaphore::engine::input::testing {
namespace {

using protocol::ImeLayout;
using protocol::KeyDirection;
using protocol::MouseEvent;

// Calls the input functions of the api in-process and checks what comes back, what the fake
// control session recorded and what was cached. A test puts a fake in the session slot with
// connect_fake(); before that, calls meet an empty slot. Scripts set on the fake choose its answer
// or failure for one kind of event. The fixture resets the slot, the caches and the debounce clock
// for each test, so the order of calls matters within a test but not between tests. Timestamps are
// zeroed before key and mouse events are compared.
constexpr auto kDown = KeyDirection::Down;
constexpr auto kUp = KeyDirection::Up;

// Adds nothing to the common fixture; it gives these tests a suite name of their own.
class SendsTest : public InputTest {};

TEST_F(SendsTest, KeyEventsByUsbUsage) {
  auto fake = connect_fake();
  struct Row {
    std::uint32_t usage;
    bool down;
    std::uint32_t modifiers;
    InputEvent want;
  };
  // The lookup uses the low 16 bits of the usage, and the low four modifier bits are kept: 0x1F
  // becomes 0x0F and 0xFFFFFFF8 becomes 0x08.
  const Row rows[] = {
      {0x00070004, true, 0x1F, scan_event(0x1E, kDown, 0x0F)},   // higher modifier bits dropped
      {0x00000004, false, 0, scan_event(0x1E, kUp)},             // the usage page is not checked
      {0x000700E4, true, 0, scan_event(0x9D, kDown)},            // right Control
      {0x00070052, true, 0xFFFFFFF8, scan_event(0x48, kDown, 0x08)},  // Up arrow
  };
  for (const auto& row : rows) {
    // Event stamps are microseconds of the system clock, not of the fixture's manual clock. A
    // reading taken before the call therefore gives a lower bound, and the stamp is zeroed before
    // the event is compared.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(api::send_key_event(row.usage, row.down, row.modifiers).ok());
    auto sent = fake->events().back();
    const auto stamp = sent.get_if<protocol::ScanCodeEvent>()->timestamp_us;
    EXPECT_GE(stamp, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    before.time_since_epoch())
                                                    .count()));
    EXPECT_EQ(without_timestamps({sent})[0], row.want) << std::hex << row.usage;
  }
  EXPECT_EQ(fake->event_count(), 4u);
}

TEST_F(SendsTest, UnsupportedUsagesNameTheWholeValue) {
  auto fake = connect_fake();
  // The lookup ignores the upper half of the value, but the message shows all of it, in upper-case
  // hex padded to at least four digits: 0x32 is shown as 0x0032.
  const std::pair<std::uint32_t, std::string> rows[] = {
      {0x00070046, "unsupported usb usage id: 0x70046"},
      {0x00000000, "unsupported usb usage id: 0x0000"},
      {0x00000032, "unsupported usb usage id: 0x0032"},
      {0xFFFFFFFF, "unsupported usb usage id: 0xFFFFFFFF"},
      {0x000700E8, "unsupported usb usage id: 0x700E8"},
  };
  for (const auto& [usage, text] : rows) EXPECT_EQ(api::send_key_event(usage, true, 0).error(), text);
  EXPECT_EQ(fake->event_count(), 0u);
}

TEST_F(SendsTest, WithoutASessionSendsFailAndViewportAndPreferencesCache) {
  EXPECT_EQ(api::send_key_event(0x00070004, true, 0).error(), "control session not connected");
  EXPECT_EQ(api::send_mouse_event("move", 0.5, 0.5, "left", 0, 0).error(), "control session not connected");
  EXPECT_EQ(api::send_ime_command("set:korean").error(), "control session not connected");
  EXPECT_EQ(api::send_clipboard("x").error(), "control session not connected");
  EXPECT_EQ(api::send_insert_text("x").error(), "control session not connected");
  EXPECT_EQ(api::send_scan_text("ab").error(), "control session not connected");
  EXPECT_TRUE(api::send_scan_text("!?").ok()) << "nothing mappable: the session is not looked at";
  // Empty text succeeds even with an empty slot, so there is nothing to send and the missing
  // session is not reported.
  EXPECT_TRUE(api::send_insert_text("").ok());
  // These two calls differ from the sends above: with no session they succeed and keep the value
  // in the cache.
  EXPECT_TRUE(api::send_viewport(1920, 1080, 200).ok());
  EXPECT_TRUE(api::send_stream_preferences("high", "pcm").ok());
  EXPECT_EQ(cached_viewport(), (InputEvent{InputEvent::Viewport{1920, 1080, 200}}));
  EXPECT_EQ(cached_stream_preferences(),
            (InputEvent{protocol::StreamPreferences{protocol::VideoQualityMode::HighQuality,
                                                    protocol::AudioQualityPreference::Lossless}}));
}

TEST_F(SendsTest, ScanTextPressesAndReleasesEachMappableCharacter) {
  auto fake = connect_fake();
  // Four of the five characters have a key, which makes eight events; '!' is skipped without an
  // error. 'H' is sent as plain 0x23 with no modifier, so its case is lost.
  ASSERT_TRUE(api::send_scan_text("Hi 5!").ok());
  const std::vector<InputEvent> want = {scan_event(0x23, kDown), scan_event(0x23, kUp), scan_event(0x17, kDown),
                                        scan_event(0x17, kUp),   scan_event(0x39, kDown), scan_event(0x39, kUp),
                                        scan_event(0x06, kDown), scan_event(0x06, kUp)};
  EXPECT_EQ(without_timestamps(fake->events()), want);
}

TEST_F(SendsTest, AFailedPressStopsTheTextWithoutItsRelease) {
  auto fake = connect_fake();
  // The fake records the press even though it fails it. That one event is thus expected, while the
  // release of 'a' and both events of 'b' must be absent.
  fake->script<protocol::ScanCodeEvent>(FakeControlLink::Script::fail("control channel: closed"));
  EXPECT_EQ(api::send_scan_text("ab").error(), "control channel: closed");
  EXPECT_EQ(without_timestamps(fake->events()), (std::vector<InputEvent>{scan_event(0x1E, kDown)}));
}

TEST_F(SendsTest, MouseEventsParseClampAndRound) {
  auto fake = connect_fake();
  ASSERT_TRUE(api::send_mouse_event(" Button_Down ", 0.5, 1.2, "CENTER", 0, 0).ok());
  ASSERT_TRUE(api::send_mouse_event("scroll", 0.1, 0.1, "left", -3, 2).ok());
  ASSERT_TRUE(api::send_mouse_event("move", -1.0, std::nan(""), "right", 0, 0).ok());
  // Coordinates are scaled to 0..65535: 1.2 is clamped to 65535, 0.1 gives 6553.5 and rounds to
  // 6554, and -1.0 and NaN give 0. The scroll amounts -3 and 2 pass through unchanged, sign
  // included.
  const std::vector<InputEvent> want = {
      InputEvent{MouseEvent{MouseKind::Down, 32768, 65535, MouseButton::Middle, 0, 0, 0}},
      InputEvent{MouseEvent{MouseKind::Scroll, 6554, 6554, MouseButton::Left, -3, 2, 0}},
      InputEvent{MouseEvent{MouseKind::Move, 0, 0, MouseButton::Right, 0, 0, 0}},
  };
  EXPECT_EQ(without_timestamps(fake->events()), want);
  // A bad kind or button is refused before anything is sent, so the count below stays at the three
  // events from above.
  EXPECT_EQ(api::send_mouse_event("drag", 0, 0, "left", 0, 0).error(), "unknown mouse kind: drag");
  EXPECT_EQ(api::send_mouse_event("move", 0, 0, "", 0, 0).error(), "unknown mouse button: ");
  EXPECT_EQ(fake->event_count(), 3u);
}

TEST_F(SendsTest, InputMethodCommandsAndTheirAnswers) {
  auto fake = connect_fake();
  const auto port = rt_.open_port();
  api::ime_state_stream(api::stream<std::string>(port));
  (void)texts_on(port);  // the state current at registration

  // The state in the host's answer is what reaches the stream; the text queued is the name of its
  // layout.
  fake->script<protocol::ImeCommand>(FakeControlLink::Script::answer(ImeStateEvent{ImeLayout::Korean, 5}));
  ASSERT_TRUE(api::send_ime_command(" SET:Korean ").ok());
  EXPECT_EQ(fake->events().back(), InputEvent{ImeCommand::switch_to(ImeLayout::Korean)});
  EXPECT_EQ(texts_on(port), (std::vector<std::string>{"korean"}));

  // The call succeeds without a state as well, and then the stream must stay silent.
  fake->script<protocol::ImeCommand>({});  // an answer without a state
  ASSERT_TRUE(api::send_ime_command("set:english").ok());
  EXPECT_TRUE(texts_on(port).empty());

  fake->script<protocol::ImeCommand>(FakeControlLink::Script::fail("timed out waiting for ImeStateEvent"));
  EXPECT_EQ(api::send_ime_command("set:japanese").error(), "timed out waiting for ImeStateEvent");
  EXPECT_EQ(api::send_ime_command("set: korean").error(), "unknown layout:  korean");
  EXPECT_EQ(api::send_ime_command("set:").error(), "unknown layout: ");
  EXPECT_EQ(api::send_ime_command("switch").error(), "unknown ime command: switch");
  // The Korean, English and Japanese commands were sent, the last one although its answer failed.
  // The three texts that did not parse added nothing.
  EXPECT_EQ(fake->event_count(), 3u);
}

TEST_F(SendsTest, TogglesAreDebouncedOnTheMonotonicClock) {
  auto fake = connect_fake();
  using std::chrono::milliseconds;
  ASSERT_TRUE(api::send_ime_command("toggle").ok());   // t = 0: sent
  clock_.advance(milliseconds(100));
  // A dropped toggle still answers success, so the caller cannot tell it from one that was sent.
  ASSERT_TRUE(api::send_ime_command("toggle").ok());   // 100: dropped
  ASSERT_TRUE(api::send_ime_command("set:english").ok());  // never debounced
  clock_.advance(milliseconds(179));
  // 279 and 280 ms mark the edge of the window: a toggle is dropped below 280 ms after the last
  // one sent and goes out at exactly 280.
  ASSERT_TRUE(api::send_ime_command("toggle").ok());   // 279: dropped
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(api::send_ime_command("toggle").ok());   // 280: sent, the window moves
  clock_.advance(milliseconds(200));
  ASSERT_TRUE(api::send_ime_command("toggle").ok());   // 480: dropped
  // 680 is 400 ms after the last sent toggle but 200 ms after the dropped one. A window moved by
  // dropped toggles would swallow this call.
  clock_.advance(milliseconds(200));
  ASSERT_TRUE(api::send_ime_command("toggle").ok());   // 680: sent (dropped ones do not move the window)
  // Seven calls leave four events: the toggles at 0, 280 and 680, and the layout command at 100.
  const std::vector<InputEvent> want = {InputEvent{ImeCommand::toggle()},
                                        InputEvent{ImeCommand::switch_to(ImeLayout::English)},
                                        InputEvent{ImeCommand::toggle()}, InputEvent{ImeCommand::toggle()}};
  EXPECT_EQ(fake->events(), want);
}

TEST_F(SendsTest, AToggleWithoutASessionStillOpensAWindow) {
  // The failed toggle counts as the start of a window at t = 0. The one at 100 ms falls inside it
  // and is dropped with success, although a session is now there to take it.
  EXPECT_EQ(api::send_ime_command("toggle").error(), "control session not connected");
  auto fake = connect_fake();
  clock_.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(api::send_ime_command("toggle").ok());
  EXPECT_EQ(fake->event_count(), 0u);
}

TEST_F(SendsTest, ClipboardAndInsertTextLimits) {
  auto fake = connect_fake();
  // The limit counts bytes and includes its last value: 32768 passes and 32769 is refused.
  EXPECT_TRUE(api::send_clipboard(std::string(32768, 'a')).ok());
  EXPECT_EQ(api::send_clipboard(std::string(32769, 'a')).error(), "clipboard text too large (32769 bytes, max 32768)");
  EXPECT_TRUE(api::send_clipboard("").ok());
  EXPECT_TRUE(api::send_insert_text(std::string(32768, 'b')).ok());
  EXPECT_EQ(api::send_insert_text(std::string(40000, 'b')).error(), "insert text too large (40000 bytes)");
  // Empty text is treated differently by the two calls: an empty clipboard is sent as an event,
  // while an empty insertion succeeds and sends nothing. Four accepted calls therefore leave three
  // events.
  EXPECT_TRUE(api::send_insert_text("").ok());
  const auto events = fake->events();
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].get_if<InputEvent::Clipboard>()->text.size(), 32768u);
  EXPECT_EQ(events[1], (InputEvent{InputEvent::Clipboard{""}}));
  EXPECT_EQ(events[2].get_if<InputEvent::InsertText>()->text.size(), 32768u);
}

TEST_F(SendsTest, ViewportIsCachedAndSentEveryTime) {
  auto fake = connect_fake();
  ASSERT_TRUE(api::send_viewport(1280, 720, 100).ok());
  // A zero width or height answers success but is neither sent nor cached. The repeat of 1280 x
  // 720 after it is sent again, since viewports are not compared with the last one.
  ASSERT_TRUE(api::send_viewport(0, 1080, 200).ok());
  ASSERT_TRUE(api::send_viewport(1920, 0, 200).ok());
  ASSERT_TRUE(api::send_viewport(1280, 720, 100).ok());
  const InputEvent viewport{InputEvent::Viewport{1280, 720, 100}};
  EXPECT_EQ(fake->events(), (std::vector<InputEvent>{viewport, viewport}));
  EXPECT_EQ(cached_viewport(), viewport);
  // The cache takes the new viewport even when its send fails, so 800 x 600 is kept.
  fake->script<InputEvent::Viewport>(FakeControlLink::Script::fail("connection closed before response"));
  EXPECT_EQ(api::send_viewport(800, 600, 150).error(), "connection closed before response");
  EXPECT_EQ(cached_viewport(), (InputEvent{InputEvent::Viewport{800, 600, 150}}));
}

TEST_F(SendsTest, StreamPreferencesRepeatsAreSuppressed) {
  auto fake = connect_fake();
  ASSERT_TRUE(api::send_stream_preferences("auto", "pcm").ok());
  // Both spellings parse to the same pair of values, and the repeat is judged on those values and
  // not on the text, so this call sends nothing.
  ASSERT_TRUE(api::send_stream_preferences("AUTO_QUALITY", "lossless").ok());
  EXPECT_EQ(api::send_stream_preferences("ultra", "auto").error(), "unknown video quality mode: ultra");
  // " Speed" is trimmed, folded and accepted as a video mode, which leaves the audio mode as the
  // cause of the error. A call with one bad argument sends nothing.
  EXPECT_EQ(api::send_stream_preferences(" Speed", "mp3").error(), "unknown audio quality mode: mp3");
  ASSERT_TRUE(api::send_stream_preferences("saver", "adpcm").ok());
  using protocol::AudioQualityPreference;
  using protocol::VideoQualityMode;
  const std::vector<InputEvent> want = {
      InputEvent{protocol::StreamPreferences{VideoQualityMode::AutoQuality, AudioQualityPreference::Lossless}},
      InputEvent{protocol::StreamPreferences{VideoQualityMode::DataSaver, AudioQualityPreference::DataSaver}}};
  EXPECT_EQ(fake->events(), want);
  EXPECT_EQ(cached_stream_preferences(), want[1]);
}

TEST_F(SendsTest, ASessionWhoseRuntimeEndedAnswersClosed) {
  auto fake = connect_fake();
  // The closed session stays in the slot, so calls answer with a different error than for an empty
  // slot.
  fake->close();
  EXPECT_EQ(api::send_key_event(0x00070004, true, 0).error(), "connection closed before response");
  // With an empty slot a viewport succeeds by being cached; with a closed session the call reports
  // the failure.
  EXPECT_EQ(api::send_viewport(10, 10, 100).error(), "connection closed before response");
  EXPECT_FALSE(api::is_input_session_connected());
  EXPECT_EQ(fake->event_count(), 0u) << "nothing of a closed session is touched";

  // Replaces the closed fake in the slot, so the last check meets a session that fails in its own
  // way but gives the same text.
  auto gone = connect_fake();
  gone->set_closed_mode(true);  // the session's own worker is gone
  EXPECT_EQ(api::send_clipboard("x").error(), "connection closed before response");
}

}  // namespace
}  // namespace lumaphore::engine::input::testing
