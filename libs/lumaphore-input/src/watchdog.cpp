/*
 * Keeps track of which scan codes are down and since when, releases those held too long, and
 * cleans up when a session ends. The free functions share one process-wide KeyWatchdog behind a
 * mutex. They hold the lock just for the bookkeeping; key injection, logging and input-method
 * calls run after it is let go. At session end the held keys are released first, and then the host
 * may be switched from Korean to English.
 */
#include "lumaphore/input/watchdog.hpp"

#include <fmt/ranges.h>

#include <mutex>

#include "log.hpp"
#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/ime.hpp"
#include "lumaphore/input/inject.hpp"
#include "lumaphore/input/mouse.hpp"

namespace lumaphore::input {

using protocol::ImeLayout;

namespace {

constexpr const char* kWatchdogLog = "lumaphore_input::watchdog";

struct WatchdogState {
  std::mutex mu;
  KeyWatchdog watchdog;
};

WatchdogState& wd() {
  static WatchdogState* s = new WatchdogState;  // never destroyed: host threads may use it until exit
  return *s;
}

}  // namespace

// The set and the time map change together, so both hold the same keys. A repeated Down overwrites
// the press time, which means a key that keeps repeating does not age into a stuck one. An Up for
// an untracked key changes nothing.
void KeyWatchdog::track_scan(const protocol::ScanCodeEvent& event) {
  if (event.direction == protocol::KeyDirection::Up) {
    press_times_.erase(event.scan);
    pressed_.erase(event.scan);
  } else {
    pressed_.insert(event.scan);
    press_times_[event.scan] = event.timestamp_us;
  }
}

std::vector<std::uint16_t> KeyWatchdog::stuck_keys(std::uint64_t now_us) const {
  std::vector<std::uint16_t> out;
  for (const auto& [scan, pressed_at] : press_times_) {
    // A press stamped later than now_us counts as held for 0; the plain unsigned subtraction would
    // wrap to a huge value and report the key as stuck.
    const std::uint64_t held = now_us > pressed_at ? now_us - pressed_at : 0;
    if (held >= kStuckKeyMicros) out.push_back(scan);
  }
  return out;
}

void KeyWatchdog::clear_stuck(const std::vector<std::uint16_t>& scans) {
  for (auto s : scans) {
    press_times_.erase(s);
    pressed_.erase(s);
  }
}

std::vector<std::uint16_t> KeyWatchdog::pressed_keys() const { return {pressed_.begin(), pressed_.end()}; }

// Empties the records and hands the keys back; injecting their releases is left to the caller. The
// flag tells whether the tracked layout was Korean, and the layout itself is kept.
std::pair<std::vector<std::uint16_t>, bool> KeyWatchdog::on_session_end() {
  return {release_all_pending(), layout == ImeLayout::Korean};
}

std::vector<std::uint16_t> KeyWatchdog::release_all_pending() {
  std::vector<std::uint16_t> keys(pressed_.begin(), pressed_.end());
  pressed_.clear();
  press_times_.clear();
  return keys;
}

void track_scan_code(const protocol::ScanCodeEvent& event) {
  std::lock_guard lock(wd().mu);
  wd().watchdog.track_scan(event);
}

void track_ime_layout(ImeLayout layout) {
  std::lock_guard lock(wd().mu);
  wd().watchdog.layout = layout;
}

std::vector<std::uint16_t> flush_stuck_keys(std::uint64_t now_us) {
  std::vector<std::uint16_t> stuck;
  {
    std::lock_guard lock(wd().mu);
    stuck = wd().watchdog.stuck_keys(now_us);
  }
  if (stuck.empty()) return stuck;
  module_logger(kWatchdogLog)->info("watchdog: releasing stuck keys after timeout: [{}]", fmt::join(stuck, ", "));
  release_scan_codes(stuck);
  {
    std::lock_guard lock(wd().mu);
    // Runs whether or not each injection succeeded, because release_scan_codes logs a failure and
    // goes on to the next key.
    wd().watchdog.clear_stuck(stuck);
  }
  return stuck;
}

void release_scan_codes(const std::vector<std::uint16_t>& scans) {
  for (auto scan : scans) {
    const protocol::ScanCodeEvent release{scan, protocol::KeyDirection::Up, 0, timestamp_micros()};
    if (auto r = inject_release(release); !r.ok()) {
      module_logger(kWatchdogLog)->warn("watchdog: failed to release scan 0x{:02X}: {}", scan, r.error().message());
    }
  }
}

// A layout that could not be read counts as no reset, and ok() is tested before the value is used.
bool should_reset_on_disconnect(const Result<ImeLayout, ImeError>& layout) {
  return layout.ok() && *layout == ImeLayout::Korean;
}

void handle_session_end() {
  auto log = module_logger(kWatchdogLog);
  clear_held_modifiers();
  reset_pointer_state();
  std::pair<std::vector<std::uint16_t>, bool> ended;
  ImeLayout layout;
  {
    std::lock_guard lock(wd().mu);
    ended = wd().watchdog.on_session_end();
    // Read under the same lock as the decision, so the log line names the layout that decision was
    // based on.
    layout = wd().watchdog.layout;
  }
  if (!ended.first.empty()) {
    log->info("watchdog: session end \u2014 releasing {} held key(s)", ended.first.size());
    release_scan_codes(ended.first);
  }
  if (!ended.second) {
    log->info("watchdog: session end \u2014 IME reset not needed ({})", layout_name(layout));
    return;
  }
  // The tracked layout is merely the last one stored by track_ime_layout, and the host may have
  // changed since. It is asked again, and a host no longer in Korean is left alone.
  auto current = MacOsImeBackend().current();
  if (!current.ok()) {
    log->warn("watchdog: could not read current IME: {}", current.error().message());
    return;
  }
  if (!should_reset_on_disconnect(current)) {
    log->info("watchdog: disconnect with host IME {} \u2014 no reset needed", layout_name(*current));
    return;
  }
  log->info("watchdog: client disconnected in Korean \u2014 resetting to English");
  auto answer = handle_ime_command(protocol::ImeCommand::switch_to(ImeLayout::English));
  if (!answer.ok()) {
    log->warn("watchdog: failed to reset IME to English: {}", answer.error().message());
    return;
  }
  // Stores the layout the answer reports rather than the English that was asked for.
  track_ime_layout(answer->layout);
  log->info("watchdog: host IME now {}", layout_name(answer->layout));
}

void reset_ime_on_disconnect() { handle_session_end(); }

std::vector<std::uint16_t> watchdog_pressed_keys() {
  std::lock_guard lock(wd().mu);
  return wd().watchdog.pressed_keys();
}

ImeLayout watchdog_layout() {
  std::lock_guard lock(wd().mu);
  return wd().watchdog.layout;
}

void reset_watchdog() {
  std::lock_guard lock(wd().mu);
  // Replaces just the watchdog inside the shared state, since the mutex is held here and cannot be
  // assigned.
  wd().watchdog = KeyWatchdog{};
}

}  // namespace lumaphore::input
