#pragma once

// Key and text injection on the host: key events from the viewer become
// local keyboard events with tracked modifier state; while the Korean input
// method is active, letters are composed into Hangul (korean.hpp) and keys
// are paced; text is typed as Unicode events, or as key strokes when the
// application in front forwards keys to another computer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/input/errors.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::input {

using protocol::ScanCodeEvent;
using InjectResult = Result<void, InjectError>;

inline constexpr std::string_view kSourceFailedText =
    "CGEventSource creation failed (Accessibility permission may be required)";
// Korean keys are spaced this far apart.
inline constexpr std::chrono::milliseconds kKoreanKeySpacing{12};
// Keys wait this long after an input-method switch completes.
inline constexpr std::chrono::milliseconds kImeSettleTime{120};
// Key strokes typed as text are spaced this far apart.
inline constexpr std::chrono::milliseconds kTextStrokeSpacing{2};
// Pause after each half of a right-Option tap.
inline constexpr std::chrono::milliseconds kRightOptionPause{30};
// The environment variable naming the process that receives keyboard events.
inline constexpr const char* kInjectPidVariable = "LUMAPHORE_INJECT_PID";

// Entry points.
InjectResult inject_input(const ScanCodeEvent& event);
InjectResult inject_release(const ScanCodeEvent& event);
InjectResult inject_text(std::string_view utf8);
InjectResult tap_right_option();
bool korean_ime_active();
void set_korean_ime_active(bool active);
void notify_ime_switch_completed();
void clear_held_modifiers();
std::uint64_t current_held_cg_flags();
// The state id of a new event source: private, else combined session.
Result<std::int32_t, InjectError> clean_cgevent_source();

// Building blocks.
InjectResult inject_scan_cgevent(const ScanCodeEvent& event);
InjectResult inject_unicode(std::u32string_view text);
InjectResult inject_backspace();
bool take_shortcut_key(std::uint16_t scan);
std::uint64_t cg_flags_for_modifiers(std::uint8_t mask, std::span<const std::uint16_t> held);
void wait_before_inject();
InjectResult inject_scan_code(const ScanCodeEvent& event);
InjectResult inject_text_as_keys(std::u32string_view text);

struct Stroke {
  std::uint16_t scan = 0;
  bool shift = false;
  bool operator==(const Stroke&) const = default;
};
std::optional<Stroke> ascii_stroke(char32_t c);
std::optional<std::uint16_t> base_scan(char32_t c);
// The 2-set keys spelling a Hangul syllable or compatibility letter ("gks" for 한); nullopt otherwise.
std::optional<std::string> hangul_key_letters(char32_t c);

// LUMAPHORE_INJECT_PID's syntax: an optionally signed decimal 32-bit number.
std::optional<std::int32_t> parse_inject_pid(std::string_view text);
// The process keyboard events go to, read from the environment on first use.
std::optional<std::int32_t> key_target_pid();

// Held modifiers and shortcut keys, for checks.
std::vector<std::uint16_t> held_modifiers();
std::vector<std::uint16_t> shortcut_keys();

// Forgets all injection state (modifiers, shortcut keys, Korean flag,
// pacing instants, the key target) and the composer, as at process start.
void reset_injection_state();

}  // namespace lumaphore::input
