/*
 * Turns scan-code events and text into macOS keyboard events. Keys enter through inject_scan_code,
 * which waits out pending pauses and then sends the key to inject_scan_cgevent or, while the
 * Korean flag is on, hands letters to the composer, which comes back through inject_unicode and
 * inject_backspace. Text enters through inject_text and leaves as Unicode events or as single key
 * strokes, depending on keys_go_to_another_computer. Whatever is posted passes through
 * post_keyboard. The state lives in one process-wide InjectState, split into parts with a mutex
 * each plus an atomic Korean flag.
 */
#include "lumaphore/input/inject.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/frontmost.hpp"
#include "lumaphore/input/host_platform.hpp"
#include "lumaphore/input/key_tables.hpp"
#include "lumaphore/input/korean.hpp"
#include "lumaphore/input/text.hpp"

namespace lumaphore::input {

namespace ev = platform::events;

namespace {

// The order of these four bits matters: cg_flags_for_modifiers shifts the whole mask left by 17,
// which puts each bit on its CGEvent flag, so Shift becomes 0x20000 and Command 0x100000.
constexpr std::uint8_t kShift = 0x1;
constexpr std::uint8_t kControl = 0x2;
constexpr std::uint8_t kOption = 0x4;
constexpr std::uint8_t kCommand = 0x8;
constexpr std::uint16_t kBackspaceScan = 0x0E;
constexpr std::uint16_t kLeftShiftScan = 0x2A;
constexpr std::uint16_t kRightOptionScan = 0xB8;
constexpr std::uint16_t kMacBackspace = 51;
constexpr std::uint32_t kFlagsChangedType = 12;
constexpr std::uint64_t kNonCoalesced = 0x100;

// Ties a macOS key code to its side-neutral mask bit and to the device flag that tells the left
// key from the right one.
struct ModifierKey {
  std::uint16_t mac;
  std::uint8_t bit;
  std::uint64_t device;
};
constexpr std::array<ModifierKey, 8> kModifierKeys = {{
    {56, kShift, 0x2}, {60, kShift, 0x4}, {59, kControl, 0x1}, {62, kControl, 0x2000},
    {58, kOption, 0x20}, {61, kOption, 0x40}, {55, kCommand, 0x8}, {54, kCommand, 0x10},
}};

struct DefaultDevice {
  std::uint8_t bit;
  std::uint64_t device;
};
// The side assumed when a mask bit is set but no held key explains it; these are the device flags
// of the left-hand keys in kModifierKeys.
constexpr std::array<DefaultDevice, 4> kDefaultDevice = {{{kShift, 0x2}, {kControl, 0x1}, {kOption, 0x20}, {kCommand, 0x8}}};

// The pointer refers to the constant table, so it stays valid; nullptr means the key is not a
// modifier.
const ModifierKey* modifier_key(std::uint16_t mac) {
  for (const auto& m : kModifierKeys) {
    if (m.mac == mac) return &m;
  }
  return nullptr;
}

// Left and right keys fold into one bit: {56, 60} gives kShift, the same as {56} alone.
std::uint8_t bits_of(std::span<const std::uint16_t> held) {
  std::uint8_t b = 0;
  for (auto k : held) {
    if (auto* m = modifier_key(k)) b |= m->bit;
  }
  return b;
}

// inject_scan_code lets these codes bypass the composer. Without that, pressing Shift for a
// doubled consonant would count as a non-letter and flush the syllable being built.
bool is_modifier_scan(std::uint16_t scan) {
  switch (scan) {
    case 0x1D: case 0x2A: case 0x36: case 0x38: case 0x5B: case 0x5C: case 0x9D: case 0xB8: case 0xE05B: case 0xE05C:
      return true;
    default:
      return false;
  }
}

// The three letter rows, 10 + 9 + 7 keys. key_char in korean.cpp uses the same ranges, so a letter
// passed to inject_korean_press has a character there; change both together.
bool is_letter_scan(std::uint16_t scan) {
  return (scan >= 0x10 && scan <= 0x19) || (scan >= 0x1E && scan <= 0x26) || (scan >= 0x2C && scan <= 0x32);
}

// No code here holds two of these mutexes at once. The composer posts events while holding its own
// lock, and that takes pid_mu, so never call the composer with pid_mu held.
struct InjectState {
  std::mutex held_mu;
  // macOS codes of the modifiers now down, in press order and without duplicates.
  std::vector<std::uint16_t> held;
  std::mutex shortcut_mu;
  // Scan codes of letters sent as shortcuts while Korean was on, whose key-up must therefore be
  // forwarded too.
  std::vector<std::uint16_t> shortcut_keys;
  std::atomic<bool> korean{false};
  std::mutex ready_mu;
  std::optional<Clock::TimePoint> ime_ready_at;
  std::mutex last_key_mu;
  std::optional<Clock::TimePoint> last_key_at;
  std::mutex pid_mu;
  // Tells "not looked up yet" from "looked up and absent", which an empty pid alone could not.
  bool pid_read = false;
  std::optional<std::int32_t> pid;
};

InjectState& inject_state() {
  static InjectState* s = new InjectState;  // never destroyed: injectors may run until exit
  return *s;
}

Err<InjectError> post_failed(std::string_view why) { return Err{InjectError::post_failed(std::string(why))}; }

// An event source for the combined session state.
InjectResult session_source() {
  // Only the status is kept: callers use this as a check before they build events from the same
  // state id.
  switch (host_events().make_source(ev::kCombinedSessionState)) {
    case ev::SourceStatus::Ok: return {};
    case ev::SourceStatus::Unsupported: return Err{InjectError::unsupported()};
    case ev::SourceStatus::Failed: break;
  }
  return post_failed(kSourceFailedText);
}

// With a target process set, keyboard events go straight to it and skip the HID tap.
void post_keyboard(const ev::Event& e) {
  if (auto pid = key_target_pid()) {
    host_events().post_to_process(e, *pid);
  } else {
    host_events().post(e, ev::Tap::Hid);
  }
}

ScanCodeEvent key(std::uint16_t scan, bool down, std::uint8_t mods) {
  return ScanCodeEvent{scan, down ? protocol::KeyDirection::Down : protocol::KeyDirection::Up, mods, 0};
}

// Korean 2-set key letters.
constexpr std::array<const char*, 19> kLeads = {"r", "R", "s", "e", "E", "f", "a", "q", "Q", "t",
                                                "T", "d", "w", "W", "c", "z", "x", "v", "g"};
// Medial vowels in Unicode order; the position is the vowel index that hangul_key_letters
// computes.
constexpr std::array<const char*, 21> kVowels = {"k", "o",  "i",  "O", "j", "p",  "u",  "P", "h", "hk", "ho",
                                                 "hl", "y", "n", "nj", "np", "nl", "b", "m", "ml", "l"};
// Index 0 is the empty string because a syllable may have no final consonant.
constexpr std::array<const char*, 28> kTails = {"",  "r",  "R",  "rt", "s", "sw", "sg", "e", "f", "fr",
                                                "fa", "fq", "ft", "fx", "fv", "fg", "a", "q", "qt", "t",
                                                "T", "d", "w", "c", "z", "x", "v", "g"};
// Covers U+3131 to U+3163 in code point order: 30 consonants, then 21 vowels. The order must not
// change, since the offset from U+3131 is the index.
constexpr std::array<const char*, 51> kCompatLetters = {
    "r", "R", "rt", "s", "sw", "sg", "e", "E", "f", "fr", "fa", "fq", "ft", "fx", "fv", "fg", "a",
    "q", "Q", "qt", "t", "T", "d", "w", "W", "c", "z", "x", "v", "g", "k", "o", "i", "O",
    "j", "p", "u", "P", "h", "hk", "ho", "hl", "y", "n", "nj", "np", "nl", "b", "m", "ml", "l"};

}  // namespace

// --- modifier state ---------------------------------------------------------

std::uint64_t cg_flags_for_modifiers(std::uint8_t mask, std::span<const std::uint16_t> held) {
  // Example: mask kShift with key 60 held gives 0x100 | 0x20000 | 0x4 = 0x20104; with nothing held
  // the left-hand default applies and the result is 0x20102.
  std::uint64_t flags = kNonCoalesced | (static_cast<std::uint64_t>(mask & 0xF) << 17);
  for (const auto& d : kDefaultDevice) {
    // The mask decides: a held key whose bit is missing from it adds no device flag.
    if (!(mask & d.bit)) continue;
    std::uint64_t device = 0;
    for (auto k : held) {
      // With both sides down, both device flags are set, for example 0x2 | 0x4 for the two Shift
      // keys.
      if (auto* m = modifier_key(k); m && m->bit == d.bit) device |= m->device;
    }
    flags |= device ? device : d.device;
  }
  return flags;
}

std::uint64_t current_held_cg_flags() {
  std::vector<std::uint16_t> held;
  {
    std::lock_guard lock(inject_state().held_mu);
    held = inject_state().held;
  }
  // Nothing held gives plain 0, without the non-coalesced bit that cg_flags_for_modifiers would
  // add.
  if (held.empty()) return 0;
  return cg_flags_for_modifiers(bits_of(held), held);
}

// Only forgets the keys; no key-up is posted for them.
void clear_held_modifiers() {
  std::lock_guard lock(inject_state().held_mu);
  inject_state().held.clear();
}

std::vector<std::uint16_t> held_modifiers() {
  std::lock_guard lock(inject_state().held_mu);
  return inject_state().held;
}

std::vector<std::uint16_t> shortcut_keys() {
  std::lock_guard lock(inject_state().shortcut_mu);
  return inject_state().shortcut_keys;
}

// Looks up and removes under one lock, so of two racing releases of the same key just one gets
// true.
bool take_shortcut_key(std::uint16_t scan) {
  std::lock_guard lock(inject_state().shortcut_mu);
  return std::erase(inject_state().shortcut_keys, scan) > 0;
}

// --- event sources and the key target -------------------------------------

Result<std::int32_t, InjectError> clean_cgevent_source() {
  auto& events = host_events();
  // The combined session state is tried only when creating a private source failed; an unsupported
  // host ends the search at once.
  const auto priv = events.make_source(ev::kPrivateState);
  if (priv == ev::SourceStatus::Ok) return ev::kPrivateState;
  if (priv == ev::SourceStatus::Unsupported) return Err{InjectError::unsupported()};
  switch (events.make_source(ev::kCombinedSessionState)) {
    case ev::SourceStatus::Ok: return ev::kCombinedSessionState;
    case ev::SourceStatus::Unsupported: return Err{InjectError::unsupported()};
    case ev::SourceStatus::Failed: break;
  }
  return post_failed(kSourceFailedText);
}

// Takes an optional sign followed by nothing but decimal digits: "+12" gives 12 and "-5" gives -5,
// while "", "-" and "12a" give nullopt.
std::optional<std::int32_t> parse_inject_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v far from 64-bit overflow on long input. The limit is one
    // above INT32_MAX so that "-2147483648" gets through; the positive value is turned down by the
    // range check below.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> key_target_pid() {
  auto& s = inject_state();
  std::lock_guard lock(s.pid_mu);
  if (!s.pid_read) {
    // Set before the lookup so that an absent or malformed variable is remembered as well. Later
    // changes to the environment go unseen until reset_injection_state clears this flag.
    s.pid_read = true;
    const char* v = std::getenv(kInjectPidVariable);
    s.pid = v ? parse_inject_pid(v) : std::nullopt;
  }
  return s.pid;
}

// --- posting ----------------------------------------------------------------

InjectResult inject_scan_cgevent(const ScanCodeEvent& event) {
  // Mapping comes first, so an unknown scan code fails before the held list is touched.
  const auto mac = windows_scan_to_mac_vkey(event.scan);
  if (!mac) return Err{InjectError::no_mapping(event.scan)};
  const bool down = event.direction != protocol::KeyDirection::Up;
  const ModifierKey* modifier = modifier_key(*mac);

  std::vector<std::uint16_t> held;
  {
    std::lock_guard lock(inject_state().held_mu);
    auto& list = inject_state().held;
    if (modifier) {
      // Erasing before adding keeps a repeating key-down from entering the key twice.
      std::erase(list, *mac);
      if (down) list.push_back(*mac);
    } else {
      // A modifier the viewer no longer reports as held is forgotten.
      std::erase_if(list, [&](std::uint16_t k) {
        auto* m = modifier_key(k);
        // Example: with 56 (Shift) and 55 (Command) held and only kCommand reported, 56 is dropped
        // and 55 stays.
        return !m || !(event.modifiers & m->bit);
      });
    }
    // Work goes on with a copy so that the lock is not held while events are built and posted.
    held = list;
  }

  std::uint8_t mask = event.modifiers;
  if (modifier) {
    const std::uint8_t b = bits_of(held);
    const std::uint8_t f = modifier->bit;
    // A modifier event must carry the state after the change. A press adds its own bit even if the
    // viewer has not reported it yet. A release clears the bit, even if still reported, unless the
    // other side is down: with 56 and 60 held, releasing 56 leaves 60, so kShift stays set.
    mask = (down || (b & f)) ? static_cast<std::uint8_t>(event.modifiers | b | f)
                             : static_cast<std::uint8_t>(b | (event.modifiers & ~f));
  }

  LUMAPHORE_TRY_VOID(session_source());
  auto e = host_events().keyboard_event(ev::kCombinedSessionState, *mac, down);
  if (!e) return post_failed("CGEvent keyboard creation failed");
  // macOS reports modifier keys as flags-changed events, not as key-down and key-up, so the flags
  // set next are what tells a press from a release.
  if (modifier) e->type = kFlagsChangedType;
  e->flags = cg_flags_for_modifiers(mask, held);
  post_keyboard(*e);
  return {};
}

// Posts one down/up pair for each code point. The text travels in the event's Unicode string, so
// key code 0 is just a carrier, and a code point beyond U+FFFF goes out as a surrogate pair within
// one event. Characters posted before a failure stay typed.
InjectResult inject_unicode(std::u32string_view text) {
  if (text.empty()) return {};
  LUMAPHORE_TRY_VOID(session_source());
  auto& events = host_events();
  for (char32_t c : text) {
    auto down = events.keyboard_event(ev::kCombinedSessionState, 0, true);
    if (!down) return post_failed("unicode down failed");
    down->unicode = scalar_to_utf16(c);
    post_keyboard(*down);
    auto up = events.keyboard_event(ev::kCombinedSessionState, 0, false);
    if (!up) return post_failed("unicode up failed");
    post_keyboard(*up);
  }
  return {};
}

InjectResult inject_backspace() {
  LUMAPHORE_TRY_VOID(session_source());
  auto& events = host_events();
  auto down = events.keyboard_event(ev::kCombinedSessionState, kMacBackspace, true);
  if (!down) return post_failed("backspace down failed");
  // Both events are created before either is posted, so a failed creation cannot leave Backspace
  // down.
  auto up = events.keyboard_event(ev::kCombinedSessionState, kMacBackspace, false);
  if (!up) return post_failed("backspace up failed");
  post_keyboard(*down);
  post_keyboard(*up);
  return {};
}

InjectResult tap_right_option() {
  LUMAPHORE_TRY_VOID(inject_scan_cgevent(key(kRightOptionScan, true, kOption)));
  // The first pause holds the key down for a while; the one after the release keeps the caller's
  // next key apart from the tap.
  input_clock().sleep_for(kRightOptionPause);
  LUMAPHORE_TRY_VOID(inject_scan_cgevent(key(kRightOptionScan, false, 0)));
  input_clock().sleep_for(kRightOptionPause);
  return {};
}

// --- routing ----------------------------------------------------------------

bool korean_ime_active() { return inject_state().korean.load(); }

void set_korean_ime_active(bool active) {
  // Only a real change resets the composer, so repeating the current value does not interrupt a
  // syllable in progress.
  if (inject_state().korean.exchange(active) != active) reset_korean_composer();
}

void notify_ime_switch_completed() {
  std::lock_guard lock(inject_state().ready_mu);
  // A later notification replaces the deadline, and the next wait_before_inject uses it up.
  inject_state().ime_ready_at = input_clock().now() + kImeSettleTime;
}

void wait_before_inject() {
  auto& s = inject_state();
  auto& clock = input_clock();
  {
    // Sleeping under the lock spaces concurrent injectors as well.
    std::lock_guard lock(s.ready_mu);
    if (s.ime_ready_at) {
      const auto now = clock.now();
      if (*s.ime_ready_at > now) clock.sleep_for(*s.ime_ready_at - now);
    }
    // One-shot: only the first injection after a switch pays for the settle time.
    s.ime_ready_at.reset();
  }
  if (s.korean.load()) {
    std::lock_guard lock(s.last_key_mu);
    if (s.last_key_at) {
      const auto since = clock.now() - *s.last_key_at;
      if (since < kKoreanKeySpacing) clock.sleep_for(kKoreanKeySpacing - since);
    }
    // Read again after the sleep, so the spacing counts from when this key was let through, not
    // from when it arrived.
    s.last_key_at = clock.now();
  }
}

InjectResult inject_scan_code(const ScanCodeEvent& event) {
  wait_before_inject();
  // Read after the wait, so a change of input mode made during the sleep already applies to this
  // key.
  const bool korean = inject_state().korean.load();
  if (korean && keys_go_to_another_computer()) {
    // The raw key goes to the other computer, so half-built text here must not be carried into a
    // later key.
    reset_korean_composer();
    return inject_scan_cgevent(event);
  }
  if (!korean || is_modifier_scan(event.scan)) return inject_scan_cgevent(event);

  const bool letter = is_letter_scan(event.scan);
  if (event.direction == protocol::KeyDirection::Down) {
    if (letter) {
      // Shift is left out on purpose: it selects another letter for the composer and does not make
      // a shortcut.
      if (event.modifiers & (kControl | kOption | kCommand)) {
        (void)flush_korean_composer();
        // A shortcut may move the cursor or change the text. If the composer still remembered what
        // it had typed, its next correction would erase the wrong characters.
        reset_korean_composer();
        {
          // Only membership matters (a release takes every occurrence), so a
          // repeating key-down is kept once and the list stays bounded.
          std::lock_guard lock(inject_state().shortcut_mu);
          auto& keys = inject_state().shortcut_keys;
          if (std::find(keys.begin(), keys.end(), event.scan) == keys.end()) keys.push_back(event.scan);
        }
        return inject_scan_cgevent(event);
      }
      return inject_korean_press(event);
    }
    if (event.scan == kBackspaceScan) {
      // While a syllable is being built, Backspace takes off its last key. Otherwise the
      // application gets a real Backspace, and the composer forgets its text because it no longer
      // matches the screen.
      if (has_active_korean_buffer()) return inject_korean_press(event);
      reset_korean_composer();
      return inject_scan_cgevent(event);
    }
    (void)flush_korean_composer();
    return inject_scan_cgevent(event);
  }

  if (event.scan == kBackspaceScan) return {};
  if (letter) {
    // Composed letters were posted as complete down/up pairs on the press, so their release has
    // nothing left to send. A shortcut letter went out as a bare key-down and needs its key-up.
    if (take_shortcut_key(event.scan)) return inject_scan_cgevent(event);
    return {};
  }
  return inject_scan_cgevent(event);
}

InjectResult inject_input(const ScanCodeEvent& event) { return inject_scan_code(event); }

// Skips the waits and the Korean routing, so letters whose release inject_scan_code would swallow
// still go out. Dropping the shortcut entry keeps a later release from matching it.
InjectResult inject_release(const ScanCodeEvent& event) {
  (void)take_shortcut_key(event.scan);
  return inject_scan_cgevent(event);
}

// --- text -------------------------------------------------------------------

std::optional<std::uint16_t> base_scan(char32_t c) {
  // Physical key positions on a US layout, indexed from 'a'; shifted characters are left to
  // ascii_stroke.
  static constexpr std::array<std::uint16_t, 26> kLetters = {
      0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
      0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (c >= U'a' && c <= U'z') return kLetters[c - U'a'];
  // '3' gives 0x02 + 2 = 0x04. Zero sits after nine on the keyboard, hence its own case below.
  if (c >= U'1' && c <= U'9') return static_cast<std::uint16_t>(0x02 + (c - U'1'));
  switch (c) {
    case U'\t': return 0x0F;
    case U'\n': case U'\r': return 0x1C;
    case U' ': return 0x39;
    case U'\'': return 0x28;
    case U',': return 0x33;
    case U'-': return 0x0C;
    case U'.': return 0x34;
    case U'/': return 0x35;
    case U';': return 0x27;
    case U'=': return 0x0D;
    case U'[': return 0x1A;
    case U'\\': return 0x2B;
    case U']': return 0x1B;
    case U'`': return 0x29;
    case U'0': return 0x0B;
    default: return std::nullopt;
  }
}

std::optional<Stroke> ascii_stroke(char32_t c) {
  if (c >= U'A' && c <= U'Z') return Stroke{*base_scan(c - U'A' + U'a'), true};
  if (auto s = base_scan(c)) return Stroke{*s, false};
  char32_t unshifted;
  switch (c) {
    case U'!': unshifted = U'1'; break;
    case U'"': unshifted = U'\''; break;
    case U'#': unshifted = U'3'; break;
    case U'$': unshifted = U'4'; break;
    case U'%': unshifted = U'5'; break;
    case U'&': unshifted = U'7'; break;
    case U'(': unshifted = U'9'; break;
    case U')': unshifted = U'0'; break;
    case U'*': unshifted = U'8'; break;
    case U'+': unshifted = U'='; break;
    case U':': unshifted = U';'; break;
    case U'<': unshifted = U','; break;
    case U'>': unshifted = U'.'; break;
    case U'?': unshifted = U'/'; break;
    case U'@': unshifted = U'2'; break;
    case U'^': unshifted = U'6'; break;
    case U'_': unshifted = U'-'; break;
    case U'{': unshifted = U'['; break;
    case U'|': unshifted = U'\\'; break;
    case U'}': unshifted = U']'; break;
    case U'~': unshifted = U'`'; break;
    default: return std::nullopt;
  }
  // The dereference relies on base_scan knowing each character assigned above, so a new case must
  // keep to that. Example: '?' becomes '/', which gives 0x35 with Shift.
  return Stroke{*base_scan(unshifted), true};
}

std::optional<std::string> hangul_key_letters(char32_t c) {
  if (c >= 0xAC00 && c <= 0xD7A3) {
    const std::uint32_t s = c - 0xAC00;
    // Syllables are ordered by lead, vowel and tail, with 21 * 28 = 588 per lead. For U+D55C, s is
    // 10588: lead 18 is "g", vowel 4 / 28 = 0 is "k" and tail 4 is "s", so the result is "gks".
    return std::string(kLeads[s / 588]) + kVowels[(s % 588) / 28] + kTails[s % 28];
  }
  if (c >= 0x3131 && c <= 0x3163) return std::string(kCompatLetters[c - 0x3131]);
  return std::nullopt;
}

// Calls inject_scan_cgevent directly because inject_scan_code would feed the letters to the Korean
// composer.
InjectResult inject_text_as_keys(std::u32string_view text) {
  for (char32_t c : text) {
    std::vector<Stroke> strokes;
    bool typed_as_unicode = false;
    if (auto s = ascii_stroke(c)) {
      strokes.push_back(*s);
    } else if (auto letters = hangul_key_letters(c)) {
      for (char l : *letters) {
        auto s = ascii_stroke(static_cast<char32_t>(l));
        if (!s) {
          typed_as_unicode = true;
          break;
        }
        strokes.push_back(*s);
      }
    } else {
      typed_as_unicode = true;
    }
    if (typed_as_unicode) {
      LUMAPHORE_TRY_VOID(inject_unicode(std::u32string_view(&c, 1)));
      continue;
    }
    for (const Stroke& s : strokes) {
      // Letter keys carry Shift or nothing, which also makes inject_scan_cgevent drop other held
      // modifiers, so the text is not taken for shortcuts.
      const std::uint8_t mods = s.shift ? kShift : 0;
      // Shift is pressed as a key of its own around the stroke: 'A' becomes Shift down, key down,
      // key up, Shift up.
      if (s.shift) LUMAPHORE_TRY_VOID(inject_scan_cgevent(key(kLeftShiftScan, true, kShift)));
      LUMAPHORE_TRY_VOID(inject_scan_cgevent(key(s.scan, true, mods)));
      LUMAPHORE_TRY_VOID(inject_scan_cgevent(key(s.scan, false, mods)));
      if (s.shift) LUMAPHORE_TRY_VOID(inject_scan_cgevent(key(kLeftShiftScan, false, 0)));
      input_clock().sleep_for(kTextStrokeSpacing);
    }
  }
  return {};
}

InjectResult inject_text(std::string_view utf8) {
  // An unfinished syllable is completed first so that the new text lands after it. The reset
  // follows because the composer's record would no longer match the text before the cursor.
  if (has_active_korean_buffer()) {
    (void)flush_korean_composer();
    reset_korean_composer();
  }
  const std::u32string text = utf8_to_scalars(utf8);
  if (keys_go_to_another_computer()) return inject_text_as_keys(text);
  return inject_unicode(text);
}

void reset_injection_state() {
  // Posts no key-ups. Each part is cleared under its own lock, so a concurrent injector can see
  // some parts cleared and others not.
  auto& s = inject_state();
  {
    std::lock_guard lock(s.held_mu);
    s.held.clear();
  }
  {
    std::lock_guard lock(s.shortcut_mu);
    s.shortcut_keys.clear();
  }
  s.korean.store(false);
  {
    std::lock_guard lock(s.ready_mu);
    s.ime_ready_at.reset();
  }
  {
    std::lock_guard lock(s.last_key_mu);
    s.last_key_at.reset();
  }
  {
    std::lock_guard lock(s.pid_mu);
    s.pid_read = false;
    s.pid.reset();
  }
  // Done whatever the Korean flag was, and after the other locks are released.
  reset_korean_composer();
}

}  // namespace lumaphore::input
