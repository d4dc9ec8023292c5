/*
 * Switches the macOS input source between English, Korean and Japanese and checks afterwards that
 * the switch held. Switching calls run on the main queue, where a source is selected, read back,
 * and if needed pushed with the system's previous and next source shortcuts. A verified switch
 * records its target and time, raises a generation number and schedules a worker thread, which
 * compares the active source with the target up to three times and selects it again if it drifted.
 * The recorded target also stands in for the reported source when toggles follow each other
 * quickly.
 */
#include "lumaphore/input/ime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log.hpp"
#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/frontmost.hpp"
#include "lumaphore/input/host_platform.hpp"
#include "lumaphore/input/inject.hpp"
#include "lumaphore/input/main_queue.hpp"
#include "lumaphore/input/shortcuts.hpp"

namespace lumaphore::input {

namespace ev = platform::events;

namespace {

constexpr const char* kLog = "lumaphore_input::ime::macos";
constexpr const char* kCommandLog = "lumaphore_input::ime";

constexpr std::string_view kEnglishId = "com.apple.keylayout.ABC";
constexpr std::string_view kKoreanId = "com.apple.inputmethod.Korean.2SetKorean";
constexpr std::string_view kJapaneseId = "com.apple.inputmethod.Japanese";

std::shared_ptr<spdlog::logger> log() { return module_logger(kLog); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Changes A to Z only, so the result doesn't depend on the locale and the bytes of multi-byte
// characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Process-wide, so that the fresh backend made for each command still sees the previous switch.
// generation only rises; run_check compares it to tell whether its switch is still the newest.
struct SwitchState {
  std::mutex target_mu;
  std::optional<std::pair<ImeLayout, Clock::TimePoint>> last_target;
  std::mutex method_mu;
  std::optional<SwitchMethod> last_method;
  std::atomic<std::uint64_t> generation{0};
};

SwitchState& sw() {
  static SwitchState* s = new SwitchState;  // never destroyed: read by the reconcile worker until it ends
  return *s;
}

bool run_check(std::uint64_t generation, ImeLayout target, long delay_ms);

// One worker thread runs the checks of the newest switch; a newer switch
// replaces the schedule, so the older switch's remaining checks never run.
class Reconciler {
 public:
  Reconciler() {
    main_queue();  // constructed first, so it is destroyed after this worker has ended
    thread_ = std::thread([this] { run(); });
  }
  // stop_ ends the idle wait and the version bump ends a deadline wait, so join returns without
  // sitting out the remaining delay.
  ~Reconciler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      version_++;
    }
    wake();
    cv_.notify_all();
    thread_.join();
  }

  void schedule(std::uint64_t generation, ImeLayout target) {
    {
      std::lock_guard lock(mu_);
      // The new version makes a worker still waiting for the old deadline give up and pick up this
      // job.
      job_ = Job{generation, target, 0, input_clock().now() + kReconcileDelays[0], ++version_};
    }
    wake();
    cv_.notify_all();
  }

  // On return no check is running and none is scheduled, unless another thread schedules
  // meanwhile. The lock is dropped around wake(), which takes mu_ itself and would deadlock
  // otherwise.
  void cancel_and_wait() {
    std::unique_lock lock(mu_);
    job_.reset();
    version_++;
    lock.unlock();
    wake();
    lock.lock();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !busy_; });
  }

  std::uint64_t checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  // n counts checks since the worker was created, not since the call, and the timeout runs in real
  // time even when a manual clock is installed.
  bool wait_checks(std::uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return checks_ >= n; });
  }
  bool pending() {
    std::lock_guard lock(mu_);
    return job_.has_value();
  }

 private:
  struct Job {
    std::uint64_t generation;
    ImeLayout target;
    int stage;
    Clock::TimePoint deadline;
    std::uint64_t version;
  };

  // Copies the pointer under mu_ but notifies after releasing it, so mu_ and the clock's own wait
  // mutex are not held together here. The pointer is null while the worker is idle, when cv_ does
  // the waking.
  void wake() {
    Clock* c;
    {
      std::lock_guard lock(mu_);
      c = waiting_on_;
    }
    if (c) c->notify_waiters();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_.has_value(); });
      if (stop_) return;
      // A copy, because schedule or cancel_and_wait may replace job_ once the lock is released.
      const Job job = *job_;
      Clock* clock = &input_clock();
      waiting_on_ = clock;
      busy_ = true;
      // Holding mu_ from here on would deadlock: the worker would block on the main queue while a
      // switch running there waits for mu_ in schedule.
      lock.unlock();
      const bool due = clock->wait_until(job.deadline, [&] { return version_.load() != job.version; });
      bool current = false;
      if (due) {
        long delay = 0;
        for (int i = 0; i <= job.stage; ++i) delay += static_cast<long>(kReconcileDelays[i].count());
        current = main_queue().run_sync([&] { return run_check(job.generation, job.target, delay); });
      }
      lock.lock();
      waiting_on_ = nullptr;
      busy_ = false;
      if (due) {
        checks_++;
        // A newer job may have arrived during the unlocked part; without the version test this
        // round would advance or clear that one.
        if (job_ && job_->version == job.version) {
          // current is false when a newer switch has taken over. Otherwise stage goes 0, 1, 2 and
          // the job then ends, as 2 + 1 < 3 fails.
          if (current && job.stage + 1 < 3) {
            job_->stage = job.stage + 1;
            job_->deadline = clock->now() + kReconcileDelays[job.stage + 1];
          } else {
            job_.reset();
          }
        }
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Job> job_;
  // Raised under mu_ by every schedule and cancel; read without it by the clock's cancel predicate.
  std::atomic<std::uint64_t> version_{0};
  bool stop_ = false;
  bool busy_ = false;
  std::uint64_t checks_ = 0;
  Clock* waiting_on_ = nullptr;
  std::thread thread_;
};

Reconciler& reconciler() {
  static Reconciler r;
  return r;
}

// --- main-thread work -------------------------------------------------------

Result<void, ImeError> check_supported() {
  if (!host_input_sources().supported()) return Err{ImeError::unsupported()};
  return {};
}

std::optional<std::string> current_source_id() { return host_input_sources().current_source_id(); }

// A source outside the three families is an error that carries its id, instead of passing for
// English.
Result<ImeLayout, ImeError> current_inner() {
  LUMAPHORE_TRY_VOID(check_supported());
  auto id = current_source_id();
  if (!id) return Err{ImeError::current_source_null()};
  if (is_korean_source_id(*id)) return ImeLayout::Korean;
  if (is_english_source_id(*id)) return ImeLayout::English;
  if (is_japanese_source_id(*id)) return ImeLayout::Japanese;
  return Err{ImeError::unknown_source_id(*id)};
}

std::optional<ImeLayout> recent_target() {
  auto& s = sw();
  std::lock_guard lock(s.target_mu);
  if (s.last_target && input_clock().now() - s.last_target->second < kRecentTargetWindow) {
    return s.last_target->first;
  }
  return std::nullopt;
}

void set_last_target(ImeLayout target) {
  auto& s = sw();
  std::lock_guard lock(s.target_mu);
  s.last_target = std::pair{target, input_clock().now()};
}

// Sleeps first because the selection may take effect after the select call has returned. For
// Korean and English any source of the target's family counts: wanting com.apple.keylayout.ABC and
// finding com.apple.keylayout.US is a match.
bool verify(std::string_view target) {
  input_clock().sleep_for(kVerifyDelay);
  auto current = current_source_id();
  if (!current) {
    log()->debug("IME verify: current source unavailable");
    return false;
  }
  bool match = iequals(*current, target) || (is_korean_source_id(*current) && is_korean_source_id(target)) ||
               (is_english_source_id(*current) && is_english_source_id(target));
  log()->debug("IME verify: current={} target={} => {}", *current, target, match ? "OK" : "MISMATCH");
  return match;
}

Result<void, ImeError> post_input_source_shortcut(bool previous) {
  const char* name = previous ? "Select previous input source" : "Select next input source";
  LUMAPHORE_TRY(const ShortcutEntry hotkey, read_hotkey(previous ? "60" : "61"));
  log()->warn("TIS verify failed \u2014 triggering shortcut fallback ({}): key_code={}, flags=0x{:x}, enabled={}", name,
              hotkey.key_code, hotkey.flags, hotkey.enabled);
  if (!hotkey.enabled) return Err{ImeError::shortcut_disabled()};
  auto& events = host_events();
  switch (events.make_source(ev::kCombinedSessionState)) {
    case ev::SourceStatus::Ok: break;
    case ev::SourceStatus::Unsupported: return Err{ImeError::unsupported()};
    case ev::SourceStatus::Failed:
      return Err{ImeError::event_post("CGEventSource creation failed (Accessibility permission required?)")};
  }
  auto down = events.keyboard_event(ev::kCombinedSessionState, hotkey.key_code, true);
  if (!down) return Err{ImeError::event_post("CGEvent key-down creation failed")};
  auto up = events.keyboard_event(ev::kCombinedSessionState, hotkey.key_code, false);
  // Both events exist before either is posted, so a failed creation can't leave the key held down.
  if (!up) return Err{ImeError::event_post("CGEvent key-up creation failed")};
  down->flags = hotkey.flags & kShortcutFlagMask;
  up->flags = hotkey.flags & kShortcutFlagMask;
  events.post(*down, ev::Tap::Hid);
  input_clock().sleep_for(kHotkeyHold);
  events.post(*up, ev::Tap::Hid);
  input_clock().sleep_for(kHotkeySettle);
  return {};
}

// Exhausted comes back as a success value, so callers have to test for it; errors are kept for a
// source that is missing or whose selection is refused. A failed shortcut is only logged, because
// the verify after it decides. The next-source shortcut is tried only when the previous-source one
// has not led to the target.
Result<SwitchMethod, ImeError> switch_to_source_id(std::string_view id) {
  log()->info("IME switch_to: {}", id);
  const auto selected = host_input_sources().select(std::string(id));
  if (!selected.found) return Err{ImeError::source_not_found(std::string(id))};
  if (selected.status != 0) return Err{ImeError::select_failed(selected.status)};
  if (verify(id)) {
    log()->info("IME switch verified via TISSelectInputSource only");
    return SwitchMethod::TisSelect;
  }
  log()->warn("TIS verify failed after TISSelectInputSource({}) \u2014 attempting shortcut fallback", id);
  if (auto r = post_input_source_shortcut(true); !r.ok()) {
    log()->warn("shortcut fallback (previous) failed: {}", r.error().message());
  }
  if (verify(id)) {
    log()->info("IME switch verified after shortcut fallback (previous)");
    return SwitchMethod::ShortcutFallback;
  }
  if (auto r = post_input_source_shortcut(false); !r.ok()) {
    log()->warn("shortcut fallback (next) failed: {}", r.error().message());
  }
  if (verify(id)) {
    log()->info("IME switch verified after shortcut fallback (next)");
    return SwitchMethod::ShortcutFallback;
  }
  log()->error("IME switch failed: all paths exhausted for target={}", id);
  return SwitchMethod::Exhausted;
}

Result<ImeLayout, ImeError> force_switch_inner(ImeLayout target) {
  LUMAPHORE_TRY(const SwitchMethod method, switch_to_source_id(input_source_id(target)));
  {
    std::lock_guard lock(sw().method_mu);
    // Stored before the Exhausted test, so last_switch_method also reports a switch that ran out
    // of options.
    sw().last_method = method;
  }
  if (method == SwitchMethod::Exhausted) {
    LUMAPHORE_TRY(const ImeLayout actual, current_inner());
    return Err{ImeError::all_fallbacks_failed(std::string(input_source_id(target)),
                                              std::string(input_source_id(actual)))};
  }
  set_last_target(target);
  // Raised before scheduling, so checks that belong to earlier switches see a different number and
  // stop.
  const std::uint64_t generation = ++sw().generation;
  reconciler().schedule(generation, target);
  return target;
}

Result<ImeLayout, ImeError> switch_to_inner(ImeLayout target) {
  LUMAPHORE_TRY(const ImeLayout current, current_inner());
  // Soon after a switch the reported source alone isn't taken as proof, so the source is selected
  // again even if it already matches.
  if (current == target && !recent_target()) {
    log()->debug("IME already {}, skipping re-select", layout_name(target));
    set_last_target(target);
    return target;
  }
  return force_switch_inner(target);
}

Result<ImeLayout, ImeError> toggle_inner() {
  ImeLayout from;
  // The system may still report the old source right after a switch. Two quick toggles from
  // English thus go to Korean and back to English, as the second starts from the recorded Korean.
  // Japanese toggles to English.
  if (auto recent = recent_target()) {
    from = *recent;
  } else {
    LUMAPHORE_TRY(from, current_inner());
  }
  return force_switch_inner(from == ImeLayout::English ? ImeLayout::Korean : ImeLayout::English);
}

Result<ImeLayout, ImeError> cycle_inner() {
  LUMAPHORE_TRY(const ImeLayout current, current_inner());
  switch (current) {
    case ImeLayout::English: return switch_to_inner(ImeLayout::Korean);
    case ImeLayout::Korean: return switch_to_inner(ImeLayout::Japanese);
    case ImeLayout::Japanese: break;
  }
  return switch_to_inner(ImeLayout::English);
}

// Returns whether the schedule should go on, not whether the source is right: an unreadable source
// gives true, so later checks still run. It selects directly instead of through
// force_switch_inner, which would raise the generation and start a new round of checks.
bool run_check(std::uint64_t generation, ImeLayout target, long delay_ms) {
  if (sw().generation.load() != generation) return false;
  auto active = current_inner();
  if (!active.ok()) {
    log()->debug("IME reconcile skipped: {}", active.error().message());
    return true;
  }
  if (*active == target) return true;
  log()->warn("IME drifted to {} {} ms after switch \u2014 re-selecting {}", layout_name(*active), delay_ms,
              layout_name(target));
  (void)switch_to_source_id(input_source_id(target));
  return true;
}

template <class F>
Result<ImeLayout, ImeError> on_main(F f) {
  return main_queue().run_sync([&]() -> Result<ImeLayout, ImeError> { return f(); });
}

}  // namespace

std::string_view input_source_id(ImeLayout layout) {
  switch (layout) {
    case ImeLayout::Korean: return kKoreanId;
    case ImeLayout::Japanese: return kJapaneseId;
    case ImeLayout::English: break;
  }
  return kEnglishId;
}

std::string_view layout_name(ImeLayout layout) { return protocol::display_name(layout); }

bool is_korean_source_id(std::string_view id) {
  if (id.empty()) return false;
  return contains(id, "com.apple.inputmethod.Korean.2SetKorean") || contains(id, "com.apple.keylayout.Korean") ||
         contains(id, "com.apple.inputmethod.Korean") || contains(ascii_lower(id), "korean");
}

// The search for US is case-sensitive: com.apple.keylayout.USExtended matches, while
// com.apple.keylayout.Russian does not. Korean ids are excluded last so that no id counts as both.
bool is_english_source_id(std::string_view id) {
  const bool english = id == "com.apple.keylayout.ABC" || id == "com.apple.keylayout.US" || contains(id, "ABC") ||
                       contains(id, "US");
  return english && !is_korean_source_id(id);
}

bool is_japanese_source_id(std::string_view id) { return contains(id, "Japanese"); }

Result<ImeLayout, ImeError> MacOsImeBackend::current() { return on_main([] { return current_inner(); }); }

Result<ImeLayout, ImeError> MacOsImeBackend::switch_to(ImeLayout target) {
  return on_main([target] { return switch_to_inner(target); });
}

Result<ImeLayout, ImeError> MacOsImeBackend::toggle() { return on_main([] { return toggle_inner(); }); }

Result<ImeLayout, ImeError> MacOsImeBackend::cycle() { return on_main([] { return cycle_inner(); }); }

std::optional<SwitchMethod> MacOsImeBackend::last_switch_method() {
  std::lock_guard lock(sw().method_mu);
  return sw().last_method;
}

Result<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command) {
  MacOsImeBackend backend;
  std::optional<ImeLayout> before;
  if (auto r = backend.current(); r.ok()) before = *r;

  Result<ImeLayout, ImeError> result = Err{ImeError::unsupported()};
  if (std::holds_alternative<ImeCommand::Cycle>(command.value)) {
    result = backend.cycle();
  } else if (auto* to = std::get_if<ImeCommand::SwitchTo>(&command.value)) {
    result = backend.switch_to(to->layout);
  } else {
    // The host's own toggle still goes ahead when the guest's key tap fails.
    if (windows_guest_in_front()) {
      // The guest takes right Option as its Korean/English key.
      if (auto tap = tap_right_option(); !tap.ok()) {
        module_logger(kCommandLog)->warn("\ud55c/\uc601 for the Windows guest not sent: {}", tap.error().message());
      }
    }
    result = backend.toggle();
  }
  if (!result.ok()) return Err{std::move(result).error()};
  const ImeLayout layout = *result;
  set_korean_ime_active(layout == ImeLayout::Korean);
  // Announces only a real change or an unknown start. With before empty, value_or yields layout
  // itself and the first test is false, hence the second.
  if (before.value_or(layout) != layout || !before.has_value()) notify_ime_switch_completed();
  return ImeStateEvent{layout, timestamp_micros()};
}

std::uint64_t reconcile_checks_run() { return reconciler().checks(); }

bool wait_reconcile_checks(std::uint64_t count, std::chrono::milliseconds timeout) {
  return reconciler().wait_checks(count, timeout);
}

bool reconcile_pending() { return reconciler().pending(); }

std::uint64_t switch_generation() { return sw().generation.load(); }

// Cancelling comes first so that no check is still selecting a source while the state is cleared.
// generation keeps its value, so an old number doesn't come into use again.
void reset_ime_switching_state() {
  reconciler().cancel_and_wait();
  auto& s = sw();
  {
    std::lock_guard lock(s.target_mu);
    s.last_target.reset();
  }
  {
    std::lock_guard lock(s.method_mu);
    s.last_method.reset();
  }
}

}  // namespace lumaphore::input
