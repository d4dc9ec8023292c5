#pragma once

// The input forwarding calls' shared steps: conversion tables and parsers,
// the send step every input call and the keyboard capture bridge use, the
// viewport and stream-preference caches with their replay to a newly
// adopted session, and the debounce of input-method toggles.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "input/control_link.hpp"
#include "lumaphore/base/result.hpp"
#include "lumaphore/input/clock.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::engine::input {

using protocol::ImeCommand;
using protocol::MouseButton;
using protocol::MouseKind;

inline constexpr std::string_view kNotConnectedText = "control session not connected";
inline constexpr std::string_view kImeTimeoutText = "timed out waiting for ImeStateEvent";
// A toggle less than this after the last admitted one is dropped.
inline constexpr std::chrono::milliseconds kImeToggleDebounce{280};
// Largest clipboard text and text to insert, in bytes of UTF-8.
inline constexpr std::size_t kMaxClipboardBytes = 32768;
inline constexpr std::size_t kMaxInsertTextBytes = 32768;
// A pointer coordinate of 1.0 becomes this.
inline constexpr double kPointerScale = 65535.0;
// The longest an engine call waits for a session's answer; the sessions
// time an input-method answer out well before.
inline constexpr std::chrono::seconds kAnswerWaitLimit{15};
// How much longer than the session's own connect time-out start_input_session
// waits for its connect.
inline constexpr std::chrono::seconds kConnectWaitMargin{5};
// The longest a stop or a new start waits for the old session's disconnect.
inline constexpr std::chrono::seconds kDisconnectWaitLimit{10};

// The bounds of the engine calls' waits for a control session.
struct SessionWaits {
  std::chrono::steady_clock::duration answer = kAnswerWaitLimit;
  // None: the session's own connect time-out plus kConnectWaitMargin.
  std::optional<std::chrono::steady_clock::duration> connect;
  std::chrono::steady_clock::duration disconnect = kDisconnectWaitLimit;
};
SessionWaits session_waits();
// Replaces the bounds (tests); SessionWaits{} restores the defaults.
void set_session_waits(const SessionWaits& waits);

// USB HID keyboard usage (page 7) to set-1 scan code.
std::optional<std::uint16_t> usb_hid_to_windows_scan(std::uint16_t usage) noexcept;
// Character of send_scan_text's text table (after folding A-Z) to scan code.
std::optional<std::uint16_t> text_key_scan(char c) noexcept;

Result<MouseKind, std::string> parse_mouse_kind(std::string_view text);
Result<MouseButton, std::string> parse_mouse_button(std::string_view text);
Result<ImeCommand, std::string> parse_ime_command(std::string_view text);
// A pointer coordinate (0..1) on the remote screen's 0..65535 scale.
std::uint16_t pointer_coordinate(double v) noexcept;

// Whether an input-method toggle now falls in the debounce window of the
// last admitted one (and if not, admits it).
bool should_debounce_ime_toggle();
// The monotonic clock of the debounce and of the events waiting for an
// awaited session; nullptr restores the steady clock.
void set_sends_clock(lumaphore::input::Clock* clock);
// That clock's time now.
lumaphore::input::Clock::TimePoint sends_clock_now();

// The send of one event as it runs on the input runtime (a closed session
// answers "connection closed before response").
boost::asio::awaitable<SendAnswer> carry_event(SharedControlLink link, InputEvent event);

// carry_event on the input runtime, awaited from another runtime.
boost::asio::awaitable<SendAnswer> send_on_input_runtime(SharedControlLink link, InputEvent event);

// Hands `event` to `link` now: events handed on in order reach it in
// order. The answer to come.
std::future<SendAnswer> hand_off(SharedControlLink link, InputEvent event);
// Waits for a handed-on event's answer (bounded by session_waits().answer).
SendAnswer wait_answer(std::future<SendAnswer>& answer, bool wants_state);

// The shared send step: the current session's answer to `event`, or an
// error text ("control session not connected" without a session). Without
// one while a channel session is awaited, a key or pointer event waits for
// it (session_slot.hpp) and the answer is nothing. Inside an ordered engine
// call, an input-method command lets the later calls go on once it has
// handed its event on.
SendAnswer send_event(InputEvent event);
// A press and a release of one key.
Result<void, std::string> send_single_scan(std::uint16_t scan);

// The caches of the last viewport and stream preferences.
std::optional<InputEvent> cached_viewport();
std::optional<InputEvent> cached_stream_preferences();
void clear_viewport_cache();
// Forgets both caches and the debounce (tests only).
void reset_input_caches_for_tests();

// Replay of one cached event to a newly adopted session: handed on now,
// a failure logged at debug level.
void report_viewport_to(SharedControlLink link, InputEvent event);
void report_stream_preferences_to(SharedControlLink link, InputEvent event);
// An event that waited for the adopted session `link`, handed on now; a
// failure logged at debug level.
void hand_on_waiting_event(SharedControlLink link, InputEvent event);

}  // namespace lumaphore::engine::input
