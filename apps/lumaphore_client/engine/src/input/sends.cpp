/*
 * Turns engine API calls into input events and carries them to the current control session. A call
 * checks and converts its arguments, takes the session from the slot, posts the event to the input
 * runtime and then blocks on a future for a bounded time. Posts to that runtime run in order, so
 * the order of the hand-offs is the order in which the session gets the events. Viewport and
 * stream preferences are cached before they are sent, so a later session can be given them again.
 * The debounce, the wait bounds and the caches are process-wide state behind mutexes.
 */
#include "input/sends.hpp"

#include <array>
#include <cmath>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/api.hpp"
#include "bridge/call_order.hpp"
#include "core/log.hpp"
#include "input/input_runtime.hpp"
#include "input/session_slot.hpp"
#include "lumaphore/base/text.hpp"

namespace lumaphore::engine::input {

namespace elog = lumaphore::engine::log;
using protocol::ImeLayout;
using protocol::KeyDirection;
using protocol::ScanCodeEvent;

namespace {

// Indexed by letter, a first: by usage minus 0x04 for key events and by character minus 'a' for
// typed text. Both callers check the range before they index.
constexpr std::array<std::uint8_t, 26> kLetterScans = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                       0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                       0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// Usages 0x28 to 0x58; 0 where the usage has no code.
constexpr std::array<std::uint8_t, 0x58 - 0x28 + 1> kOtherScans = {
    0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B, 0x2B,  // 28 Enter .. 31 backslash
    0x00, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35, 0x3A,              // 32 non-US hash .. 39 Caps Lock
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44,  // 3A F1 .. 43 F10
    0x57, 0x58, 0x00, 0x00, 0x00,                                // 44 F11, 45 F12, 46-48 none
    0x52, 0x47, 0x49, 0x53, 0x4F, 0x51,                          // 49 Insert .. 4E Page Down
    0x4D, 0x4B, 0x50, 0x48,                                      // 4F Right .. 52 Up
    0x00, 0x35, 0x37, 0x4A, 0x4E, 0x1C,                          // 53 Num Lock, 54 kp / .. 58 kp Enter
};

// Usages 0xE0 to 0xE7: the modifier keys.
constexpr std::array<std::uint8_t, 8> kModifierScans = {0x1D, 0x2A, 0x38, 0x5B, 0x9D, 0x36, 0xB8, 0x5C};

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// " Left " becomes "left". The parsers below compare this form and also quote it in their error
// texts, so an error may differ from what the caller passed.
std::string normalise(std::string_view text) { return lower_ascii(trim_unicode_space(text)); }

// ---- debounce ----
struct Debounce {
  std::mutex mutex;
  // Time of the last toggle let through; empty until the first one. A dropped toggle does not
  // change it.
  std::optional<lumaphore::input::Clock::TimePoint> last_toggle;  // LAST_IME_TOGGLE
  // Borrowed; null means the steady clock. A clock set here must stay alive until it is replaced.
  lumaphore::input::Clock* clock = nullptr;
};
// Never destroyed, like the other function-local state here, so a thread still running while the
// process exits does not meet a destroyed mutex.
Debounce& debounce() {
  static auto* d = new Debounce();
  return *d;
}
lumaphore::input::SteadyClock& steady_clock() {
  static auto* c = new lumaphore::input::SteadyClock();
  return *c;
}
// The input clock's time, with the debounce's lock held.
lumaphore::input::Clock::TimePoint clock_now_locked(const Debounce& d) {
  return d.clock != nullptr ? d.clock->now() : steady_clock().now();
}

// ---- bounds of the waits ----
struct Waits {
  // Held only to copy the bounds in or out, not while a call waits.
  std::mutex mutex;
  SessionWaits bounds;
};
Waits& session_wait_bounds() {
  static auto* w = new Waits();
  return *w;
}

// ---- caches ----
struct Caches {
  std::mutex viewport_mutex;
  // Set even when no session is connected, so the next session can be given it.
  std::optional<InputEvent> viewport;  // VIEWPORT
  std::mutex preferences_mutex;
  std::optional<InputEvent> preferences;  // STREAM_PREFERENCES
};
Caches& caches() {
  static auto* c = new Caches();
  return *c;
}

// Hands a cached event to a new session; its failure is logged.
void report_to(SharedControlLink link, InputEvent event, std::string_view what) {
  // Only a shortcut: the link can still be closed before the runtime gets to the event, so
  // carry_event checks again there.
  if (link->closed()) return;
  // Nobody waits for this send, so the completion handler is the one place where its failure
  // shows. The handler keeps `what` as a view, which must therefore outlive the send; the callers
  // pass string literals.
  boost::asio::co_spawn(input_runtime(), optional_of(carry_event(std::move(link), std::move(event))),
                        [what](std::exception_ptr fault, std::optional<SendAnswer> answer) {
                          if (fault || !answer) {
                            elog::debug(kLogTarget, "{} report failed: engine fault", what);
                          } else if (!answer->ok()) {
                            elog::debug(kLogTarget, "{} report failed: {}", what, answer->error());
                          }
                        });
}

std::uint64_t now_micros() { return lumaphore::input::timestamp_micros(); }

// The timestamp is taken when the event is built, so time spent waiting for the input runtime does
// not shift it.
InputEvent key_event(std::uint16_t scan, KeyDirection direction, std::uint8_t modifiers) {
  return InputEvent{ScanCodeEvent{scan, direction, modifiers, now_micros()}};
}

// Hands `event` to the current session inside the call's turn; no session
// is not an error here (viewport and preferences are cached for the next one).
Result<void, std::string> send_if_connected(const InputEvent& event) {
  auto link = session_slot().copy();
  if (!link) return {};
  auto answer = hand_off(std::move(link), event);
  // These events bring no input-method state, so a timeout is reported as a closed connection.
  auto outcome = wait_answer(answer, false);
  if (!outcome.ok()) return Err{std::move(outcome).error()};
  return {};
}

}  // namespace

// The closed check runs on the input runtime directly before the send, with no suspension between
// them. A link closed while its event was queued is thus answered without touching the session,
// and events start in the order they were posted.
boost::asio::awaitable<SendAnswer> carry_event(SharedControlLink link, InputEvent event) {
  if (link->closed()) co_return Err{std::string(kClosedText)};
  co_return co_await link->send(std::move(event));
}

// For coroutines on another executor: the send itself runs on the input runtime while the caller
// is suspended rather than blocked. An exception from the send is rethrown to the caller.
boost::asio::awaitable<SendAnswer> send_on_input_runtime(SharedControlLink link, InputEvent event) {
  auto answer = co_await boost::asio::co_spawn(input_runtime(), optional_of(carry_event(std::move(link), std::move(event))),
                                               boost::asio::use_awaitable);
  if (!answer) co_return Err{std::string(kClosedText)};
  co_return std::move(*answer);
}

// Maps a key's usage to the scan code sent to the host, or to nothing if there is none. Digits 1
// to 9 are computed: usage 0x20 gives 0x02 + 2 = 0x04. Digit 0 has its own case because its usage
// follows that of 9.
std::optional<std::uint16_t> usb_hid_to_windows_scan(std::uint16_t usage) noexcept {
  if (usage >= 0x04 && usage <= 0x1D) return kLetterScans[usage - 0x04];
  if (usage >= 0x1E && usage <= 0x26) return static_cast<std::uint16_t>(0x02 + (usage - 0x1E));
  if (usage == 0x27) return 0x0B;
  if (usage >= 0x28 && usage <= 0x58) {
    // A zero entry marks a gap in the table; without this check the host would be sent scan code
    // 0.
    const auto code = kOtherScans[usage - 0x28];
    if (code != 0) return code;
    return std::nullopt;
  }
  if (usage >= 0xE0 && usage <= 0xE7) return kModifierScans[usage - 0xE0];
  return std::nullopt;
}

// Covers letters, digits, space and backspace (DEL counts as backspace). Case is folded and no
// shift is reported, so 'A' and 'a' give the same code. Any other character, such as punctuation
// or a line break, gives nothing.
std::optional<std::uint16_t> text_key_scan(char c) noexcept {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (c == '\b' || c == '\x7F') return 0x0E;
  if (c == ' ') return 0x39;
  if (c >= '1' && c <= '9') return static_cast<std::uint16_t>(0x02 + (c - '1'));
  if (c == '0') return 0x0B;
  if (c >= 'a' && c <= 'z') return kLetterScans[static_cast<std::size_t>(c - 'a')];
  return std::nullopt;
}

Result<MouseKind, std::string> parse_mouse_kind(std::string_view text) {
  const auto name = normalise(text);
  if (name == "move") return MouseKind::Move;
  if (name == "down" || name == "button_down") return MouseKind::Down;
  if (name == "up" || name == "button_up") return MouseKind::Up;
  if (name == "scroll") return MouseKind::Scroll;
  return Err{fmt::format("unknown mouse kind: {}", name)};
}

Result<MouseButton, std::string> parse_mouse_button(std::string_view text) {
  const auto name = normalise(text);
  if (name == "left") return MouseButton::Left;
  if (name == "right") return MouseButton::Right;
  if (name == "middle" || name == "center") return MouseButton::Middle;
  return Err{fmt::format("unknown mouse button: {}", name)};
}

Result<ImeCommand, std::string> parse_ime_command(std::string_view text) {
  const auto name = normalise(text);
  if (name == "toggle") return ImeCommand::toggle();
  // "SET:Korean" is normalised to "set:korean" and selects Korean. Only the outer spaces were
  // trimmed, so "set: korean" leaves " korean" and is refused as an unknown layout.
  if (name.starts_with("set:")) {
    const auto rest = std::string_view(name).substr(4);
    if (rest == "english") return ImeCommand::switch_to(ImeLayout::English);
    if (rest == "korean") return ImeCommand::switch_to(ImeLayout::Korean);
    if (rest == "japanese") return ImeCommand::switch_to(ImeLayout::Japanese);
    return Err{fmt::format("unknown layout: {}", rest)};
  }
  return Err{fmt::format("unknown ime command: {}", name)};
}

// Takes a position as a fraction from 0 to 1. Values outside are clamped first, since casting a
// double that does not fit the integer type is undefined: -0.2 gives 0 and 1.5 gives 65535.
std::uint16_t pointer_coordinate(double v) noexcept {
  if (!(v > 0.0)) return 0;  // below 0 and NaN
  if (v >= 1.0) return 65535;
  return static_cast<std::uint16_t>(std::round(v * kPointerScale));
}

lumaphore::input::Clock::TimePoint sends_clock_now() {
  auto& d = debounce();
  std::lock_guard lock(d.mutex);
  return clock_now_locked(d);
}

// Check and update happen under one lock, so of two simultaneous toggles only one passes. The
// window runs from the last toggle let through, and dropped ones do not extend it: with a window W
// and toggles at 0, 0.6 W and 1.2 W, the second is dropped and the third passes.
bool should_debounce_ime_toggle() {
  auto& d = debounce();
  std::lock_guard lock(d.mutex);
  const auto now = clock_now_locked(d);
  if (d.last_toggle) {
    // A time not after the last toggle, possible once the clock was replaced, counts as no time
    // passed, so the toggle is dropped.
    const auto since = now > *d.last_toggle ? now - *d.last_toggle : lumaphore::input::Clock::Duration::zero();
    if (since < kImeToggleDebounce) return true;
  }
  // Recorded before the command is sent, so a toggle whose send fails still starts the window.
  d.last_toggle = now;
  return false;
}

void set_sends_clock(lumaphore::input::Clock* clock) {
  auto& d = debounce();
  std::lock_guard lock(d.mutex);
  d.clock = clock;
}

// Posts the event and returns at once; the post fixes its place in the order. The future comes
// from a promise, so dropping it neither blocks nor cancels the send.
std::future<SendAnswer> hand_off(SharedControlLink link, InputEvent event) {
  if (link->closed()) {
    std::promise<SendAnswer> closed;
    closed.set_value(Err{std::string(kClosedText)});
    return closed.get_future();
  }
  return spawn_on_input_runtime(carry_event(std::move(link), std::move(event)));
}

SessionWaits session_waits() {
  auto& w = session_wait_bounds();
  std::lock_guard lock(w.mutex);
  return w.bounds;
}

void set_session_waits(const SessionWaits& bounds) {
  auto& w = session_wait_bounds();
  std::lock_guard lock(w.mutex);
  w.bounds = bounds;
}

// Must not run on the input runtime's thread, which has to produce the answer. A timeout ends only
// the wait: the event may still reach the host, and its late answer goes unread. An exception from
// the send is rethrown by get(), and the future can be used only once.
SendAnswer wait_answer(std::future<SendAnswer>& answer, bool wants_state) {
  if (answer.wait_for(session_waits().answer) != std::future_status::ready)
    return Err{std::string(wants_state ? kImeTimeoutText : kClosedText)};
  return answer.get();
}

SendAnswer send_event(InputEvent event) {
  auto handing = session_slot().copy_or_keep(event, sends_clock_now());
  // A kept event counts as success with no state, although it has not been sent yet.
  if (handing.kept) return std::optional<ImeStateEvent>();
  auto link = std::move(handing.link);
  if (!link) return Err{std::string(kNotConnectedText)};
  // Read before the event is moved away in the next step.
  const bool wants_state = event.is<ImeCommand>();
  auto answer = hand_off(std::move(link), std::move(event));
  // The wait for the host's input-method answer holds up no later call.
  if (wants_state) bridge::release_turn();
  // By now the event is posted, so a call that took the turn after its release cannot overtake it.
  return wait_answer(answer, wants_state);
}

// Sends a full key press with no modifiers, waiting for the answer to the down event before
// sending the up event. The first failure ends it.
Result<void, std::string> send_single_scan(std::uint16_t scan) {
  for (auto direction : {KeyDirection::Down, KeyDirection::Up}) {
    auto sent = send_event(key_event(scan, direction, 0));
    if (!sent.ok()) return Err{std::move(sent).error()};
  }
  return {};
}

// Returns a copy made under the lock, so the caller can send it without holding up a new viewport.
std::optional<InputEvent> cached_viewport() {
  auto& c = caches();
  std::lock_guard lock(c.viewport_mutex);
  return c.viewport;
}

std::optional<InputEvent> cached_stream_preferences() {
  auto& c = caches();
  std::lock_guard lock(c.preferences_mutex);
  return c.preferences;
}

void clear_viewport_cache() {
  auto& c = caches();
  std::lock_guard lock(c.viewport_mutex);
  c.viewport.reset();
}

// The locks are taken one after another and never nested. The chosen clock and the wait bounds
// stay as they are.
void reset_input_caches_for_tests() {
  auto& c = caches();
  {
    std::lock_guard lock(c.viewport_mutex);
    c.viewport.reset();
  }
  {
    std::lock_guard lock(c.preferences_mutex);
    c.preferences.reset();
  }
  auto& d = debounce();
  std::lock_guard lock(d.mutex);
  d.last_toggle.reset();
}

void report_viewport_to(SharedControlLink link, InputEvent event) {
  report_to(std::move(link), std::move(event), "viewport");
}

void report_stream_preferences_to(SharedControlLink link, InputEvent event) {
  report_to(std::move(link), std::move(event), "stream preferences");
}

// Does not wait for the send. Calls made in sequence post in sequence, so waiting events keep
// their order.
void hand_on_waiting_event(SharedControlLink link, InputEvent event) {
  report_to(std::move(link), std::move(event), "waiting input event");
}

}  // namespace lumaphore::engine::input

// ---- engine API functions ----
namespace lumaphore::engine::api {

namespace in = lumaphore::engine::input;
namespace elog = lumaphore::engine::log;
using protocol::InputEvent;

// Only the low 16 bits of the usage are looked up, so 0x70004 is treated as 0x04 and gives 0x1E,
// while the error text shows the full value. Modifiers keep their low four bits: 0x13 is sent as
// 0x03.
Outcome<32> send_key_event(u32 usb_hid_usage, boolean down, u32 modifiers) {
  const auto code = in::usb_hid_to_windows_scan(static_cast<std::uint16_t>(usb_hid_usage & 0xFFFF));
  if (!code) return Err{fmt::format("unsupported usb usage id: 0x{:04X}", usb_hid_usage)};
  const InputEvent event{protocol::ScanCodeEvent{*code, down ? protocol::KeyDirection::Down : protocol::KeyDirection::Up,
                                                 static_cast<std::uint8_t>(modifiers & 0x0F),
                                                 lumaphore::input::timestamp_micros()}};
  auto sent = in::send_event(event);
  if (!sent.ok()) return Err{std::move(sent).error()};
  return {};
}

// Characters without a code are skipped silently, which includes every byte of a multi-byte UTF-8
// character. "Hi!" yields 0x23 and 0x17, so four events are sent. A failure part way leaves the
// earlier keys already sent.
Outcome<34> send_scan_text(text typed) {
  std::vector<std::uint16_t> codes;
  for (const char c : typed)
    if (auto code = in::text_key_scan(c)) codes.push_back(*code);
  for (const auto code : codes) {
    auto sent = in::send_single_scan(code);
    if (!sent.ok()) return sent;
  }
  return {};
}

Outcome<33> send_mouse_event(text kind, f64 x, f64 y, text button, i32 scroll_x, i32 scroll_y) {
  auto parsed_kind = in::parse_mouse_kind(kind);
  if (!parsed_kind.ok()) return Err{std::move(parsed_kind).error()};
  // The button is checked for every kind, so a move or a scroll also needs a valid button name.
  auto parsed_button = in::parse_mouse_button(button);
  if (!parsed_button.ok()) return Err{std::move(parsed_button).error()};
  const InputEvent event{protocol::MouseEvent{*parsed_kind, in::pointer_coordinate(x), in::pointer_coordinate(y),
                                              *parsed_button, scroll_x, scroll_y, lumaphore::input::timestamp_micros()}};
  auto sent = in::send_event(event);
  if (!sent.ok()) return Err{std::move(sent).error()};
  return {};
}

Outcome<30> send_ime_command(text command) {
  auto parsed = in::parse_ime_command(command);
  if (!parsed.ok()) return Err{std::move(parsed).error()};
  // Only toggles are debounced, because a repeated one would undo the first; setting the same
  // layout twice does no such harm. A dropped toggle is reported as success.
  if (std::holds_alternative<protocol::ImeCommand::Toggle>(parsed->value) && in::should_debounce_ime_toggle()) {
    elog::debug(in::kLogTarget, "IME toggle debounced (duplicate shortcut within {}ms)",
                in::kImeToggleDebounce.count());
    return {};
  }
  auto sent = in::send_event(InputEvent{*parsed});
  if (!sent.ok()) return Err{std::move(sent).error()};
  // There is no state to broadcast when the event was kept for a coming session.
  if (sent.value()) in::broadcast_state(sent.value()->layout);
  return {};
}

Outcome<29> send_clipboard(text clip) {
  // The limit counts bytes, not characters. An empty text is within it and is sent, unlike in
  // send_insert_text.
  if (clip.size() > in::kMaxClipboardBytes)
    return Err{fmt::format("clipboard text too large ({} bytes, max {})", clip.size(), in::kMaxClipboardBytes)};
  auto sent = in::send_event(InputEvent{InputEvent::Clipboard{std::move(clip)}});
  if (!sent.ok()) return Err{std::move(sent).error()};
  return {};
}

Outcome<31> send_insert_text(text insert) {
  // Nothing to insert is a success and does not need a session.
  if (insert.empty()) return {};
  if (insert.size() > in::kMaxInsertTextBytes) return Err{fmt::format("insert text too large ({} bytes)", insert.size())};
  auto sent = in::send_event(InputEvent{InputEvent::InsertText{std::move(insert)}});
  if (!sent.ok()) return Err{std::move(sent).error()};
  return {};
}

Outcome<36> send_viewport(u32 width, u32 height, u16 scale) {
  // A viewport with no area is ignored with success, and the cached one stays.
  if (width == 0 || height == 0) return {};
  const InputEvent event{InputEvent::Viewport{width, height, scale}};
  {  // in the call's turn: the cache keeps the viewport handed on last
    auto& c = in::caches();
    std::lock_guard lock(c.viewport_mutex);
    // Stored before the send, so it is kept when no session is connected or the send fails, and a
    // session adopted in between finds it.
    c.viewport = event;
  }
  // The cache lock is released by now: this call can wait for an answer, and an adoption reading
  // the cache must not wait with it.
  return in::send_if_connected(event);
}

Outcome<35> send_stream_preferences(text video_mode, text audio_mode) {
  // Both modes are parsed before the cache is touched, so one bad value leaves the earlier
  // preferences whole.
  const auto video = protocol::VideoQualityMode::parse(video_mode);
  if (!video) return Err{fmt::format("unknown video quality mode: {}", video_mode)};
  const auto audio = protocol::AudioQualityPreference::parse(audio_mode);
  if (!audio) return Err{fmt::format("unknown audio quality mode: {}", audio_mode)};
  const InputEvent event{protocol::StreamPreferences{*video, *audio}};
  {
    auto& c = in::caches();
    std::lock_guard lock(c.preferences_mutex);
    // Preferences equal to the cached ones are answered with success and not sent again. Comparing
    // and storing share one lock, so two equal calls at once cannot both go on to send.
    if (c.preferences == event) return {};
    c.preferences = event;
  }
  return in::send_if_connected(event);
}

}  // namespace lumaphore::engine::api
