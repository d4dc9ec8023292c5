#include "lumaphore/input/capture.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log.hpp"
#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/key_tables.hpp"
#include "lumaphore/input/shortcuts.hpp"

namespace lumaphore::input {

namespace keytap = platform::keytap;
using protocol::ImeCommand;
using protocol::KeyDirection;
using protocol::ScanCodeEvent;

namespace {

constexpr const char* kLogTarget = "lumaphore_input::capture::macos";

// What belongs to the live capture, under TAP_STATE.
struct TapShared {
  CaptureSender sender;
  std::vector<ShortcutEntry> shortcuts;
  // When this capture last sent a Caps Lock toggle (for the debounce).
  std::optional<Clock::TimePoint> last_caps_toggle;
};

// Process-wide capture state. Locks are never nested except TAP_STATE ->
// FORWARDED_MODIFIERS, in that order.
//
// A tap that takes the whole keyboard while forwarding is on (an X11 grab)
// may deliver keys after forwarding went off: they were taken before the
// change reached it and can reach nothing else, so they are forwarded, and
// the keys held at the host are released once the tap says it has given the
// keyboard back. A tap whose pass verdict hands keys back to the desktop
// stops forwarding at once, and the held keys are released with the change.
struct CaptureState {
  std::mutex tap_state_mu;
  std::optional<TapShared> tap_state;
  std::atomic<bool> tap_installed{false};
  std::atomic<bool> forwarding{false};
  std::mutex modifiers_mu;
  std::vector<std::uint16_t> forwarded_modifiers;
  std::vector<std::uint16_t> forwarded_keys;  // other keys sent down and not up
  // The tap has delivered a taken key and not yet given the keyboard back
  // (under TAP_STATE).
  bool keyboard_taken = false;
  // The running tap, told when forwarding changes (held together with the flag swap).
  std::mutex hook_mu;
  keytap::Tap* hook_tap = nullptr;
  // The live capture.
  std::mutex live_mu;
  std::shared_ptr<MacOsScanCapture::Impl> live;
  std::atomic<keytap::Backend*> backend{nullptr};
};

CaptureState& state() {
  static CaptureState* s = new CaptureState;  // never destroyed: reachable from tap threads until exit
  return *s;
}

std::uint8_t modifier_bits(std::uint64_t flags) { return static_cast<std::uint8_t>((flags >> 17) & 0xF); }

InputEvent scan_event(std::uint16_t scan, KeyDirection dir, std::uint8_t modifiers) {
  return InputEvent{ScanCodeEvent{scan, dir, modifiers, timestamp_micros()}};
}

// Whether a modifier key is down, from the flags of its flags-changed event.
// A left key counts as down from the general flag unless the right key's own bit is set.
std::optional<bool> modifier_pressed(std::uint16_t key_code, std::uint64_t f) {
  auto left = [&](std::uint64_t own, std::uint64_t right, std::uint64_t general) {
    return (f & own) != 0 || ((f & right) == 0 && (f & general) != 0);
  };
  switch (key_code) {
    case 55: return left(keytap::kDevLeftCommand, keytap::kDevRightCommand, keytap::kFlagCommand);
    case 56: return left(keytap::kDevLeftShift, keytap::kDevRightShift, keytap::kFlagShift);
    case 58: return left(keytap::kDevLeftOption, keytap::kDevRightOption, keytap::kFlagOption);
    case 59: return left(keytap::kDevLeftControl, keytap::kDevRightControl, keytap::kFlagControl);
    case 60: return (f & keytap::kDevRightShift) != 0;
    case 61: return (f & keytap::kDevRightOption) != 0;
    case 62: return (f & keytap::kDevRightControl) != 0;
    case 54: return (f & keytap::kDevRightCommand) != 0;
    default: return std::nullopt;
  }
}

void send_toggle(const CaptureSender& sender) {
  if (!sender.send(InputEvent{ImeCommand::toggle()})) {
    module_logger(kLogTarget)->warn("keyboard capture: IME receiver dropped");
  }
}

}  // namespace

struct MacOsScanCapture::Impl {
  Receiver<InputEvent> rx;
  std::atomic<bool> stop{false};  // this capture's share of TAP_STOP
  std::mutex tap_mu;
  keytap::Tap* tap = nullptr;     // while the thread runs one
  std::mutex join_mu;
  std::thread thread;

  void stop_and_join() {
    stop.store(true);
    {
      std::lock_guard lock(tap_mu);
      if (tap) tap->wake();
    }
    std::lock_guard lock(join_mu);
    if (thread.joinable()) thread.join();
  }
};

namespace {

void tap_thread(MacOsScanCapture::Impl* impl, keytap::Backend* backend, std::promise<bool> ready) {
  auto log = module_logger(kLogTarget);
  auto& s = state();
  auto tap = backend->create(kCaptureEventMask, [](keytap::KeyEvent& e) { return event_tap_callback(e); });
  if (!tap) {
    log->error("keyboard capture: {} failed \u2014 {}", backend->name(), backend->create_failure_hint());
    ready.set_value(false);
    return;
  }
  if (!tap->attach()) {
    log->error("keyboard capture: {} could not be attached to its thread", backend->name());
    ready.set_value(false);
    return;
  }
  tap->enable();
  {
    std::lock_guard lock(impl->tap_mu);
    impl->tap = tap.get();
  }
  {
    std::lock_guard lock(s.hook_mu);
    s.hook_tap = tap.get();
    tap->forwarding_changed(s.forwarding.load());
  }
  s.tap_installed.store(true);
  // Logged before the starter goes on: once the capture counts as
  // installed, the line is in the log.
  log->info("keyboard capture: {} installed", backend->name());
  ready.set_value(true);

  while (!impl->stop.load()) {
    if (tap->run_slice(kTapSlice) == keytap::SliceResult::Disabled) {
      // Nothing is captured any more, so the capture must not claim otherwise.
      log->warn("keyboard capture: {} disabled by the system; keyboard capture is no longer installed",
                backend->name());
      break;
    }
  }

  {
    // No key is captured any more: none may stay down at the host.
    std::lock_guard lock(s.tap_state_mu);
    s.keyboard_taken = false;
    if (s.tap_state) release_forwarded_keys(s.tap_state->sender);
  }
  s.tap_installed.store(false);
  {
    std::lock_guard lock(s.hook_mu);
    if (s.hook_tap == tap.get()) s.hook_tap = nullptr;
  }
  {
    std::lock_guard lock(impl->tap_mu);
    impl->tap = nullptr;
  }
  tap.reset();
}

}  // namespace

MacOsScanCapture::MacOsScanCapture(bool caps_lock_toggle) : impl_(std::make_shared<Impl>()) {
  auto& s = state();
  std::future<bool> ready_value;
  {
    std::lock_guard live(s.live_mu);
    if (s.live) {
      s.live->stop_and_join();
      s.live.reset();
    }
    auto [tx, rx] = make_channel<InputEvent>();
    impl_->rx = std::move(rx);
    auto shortcuts = build_ime_shortcut_list(caps_lock_toggle);
    {
      std::lock_guard lock(s.tap_state_mu);
      s.tap_state = TapShared{std::move(tx), std::move(shortcuts), std::nullopt};
    }
    std::promise<bool> ready;
    ready_value = ready.get_future();
    impl_->thread = std::thread(tap_thread, impl_.get(), &capture_backend(), std::move(ready));
    s.live = impl_;
  }
  // The value is not used: callers ask installed().
  ready_value.wait_for(kTapReadyWait);
}

MacOsScanCapture::~MacOsScanCapture() {
  auto& s = state();
  std::lock_guard live(s.live_mu);
  impl_->stop_and_join();
  if (s.live == impl_) {
    s.live.reset();
    std::lock_guard lock(s.tap_state_mu);
    s.tap_state.reset();
  }
}

Received<InputEvent> MacOsScanCapture::recv_timeout(std::chrono::milliseconds timeout) {
  return impl_->rx.recv_timeout(timeout);
}

Received<InputEvent> MacOsScanCapture::try_recv() { return impl_->rx.try_recv(); }

bool MacOsScanCapture::installed() const { return scan_capture_installed(); }

bool scan_capture_installed() { return state().tap_installed.load(); }

bool scan_capture_forwarding() { return state().forwarding.load(); }

bool set_scan_capture_forwarding(bool on) {
  auto& s = state();
  bool old;
  {
    std::lock_guard lock(s.hook_mu);
    old = s.forwarding.exchange(on);
    if (s.hook_tap && old != on) s.hook_tap->forwarding_changed(on);
  }
  if (old && !on) {
    std::lock_guard lock(s.tap_state_mu);
    if (!s.tap_state) {
      std::lock_guard mods(s.modifiers_mu);
      s.forwarded_modifiers.clear();
      s.forwarded_keys.clear();
    } else if (!s.keyboard_taken) {
      release_forwarded_keys(s.tap_state->sender);
    }
    // Else the tap still holds the keyboard: what it took comes first, and
    // its notice of giving the keyboard back releases the held keys.
  }
  return old;
}

bool scan_capture_settled() {
  auto& s = state();
  if (s.forwarding.load()) return false;
  std::lock_guard lock(s.tap_state_mu);
  return !s.tap_state || !s.keyboard_taken;
}

namespace {
// Sends a release for every key of `held` (taken out of it under the lock).
void release_held(const CaptureSender& sender, std::vector<std::uint16_t>& held) {
  std::vector<std::uint16_t> keys;
  {
    std::lock_guard lock(state().modifiers_mu);
    keys.swap(held);
  }
  for (std::uint16_t key : keys) {
    if (auto scan = mac_vkey_to_windows_scan(key)) {
      (void)sender.send(scan_event(*scan, KeyDirection::Up, 0));
    }
  }
}
}  // namespace

void release_forwarded_keys(const CaptureSender& sender) {
  release_held(sender, state().forwarded_keys);
  release_forwarded_modifiers(sender);
}

void release_forwarded_modifiers(const CaptureSender& sender) {
  release_held(sender, state().forwarded_modifiers);
}

keytap::Verdict swallow(keytap::KeyEvent& event) {
  event.type = keytap::kTypeNull;
  return keytap::Verdict::Swallow;
}

keytap::Verdict event_tap_callback(keytap::KeyEvent& event) {
  auto& s = state();
  if (event.type == keytap::kTypeKeyboardGivenBack) {
    std::lock_guard lock(s.tap_state_mu);
    s.keyboard_taken = false;
    // Keys let go from now on reach the desktop, not the tap, so none may
    // stay down at the host; if forwarding is back on, the next taken key
    // starts afresh.
    if (s.tap_state) release_forwarded_keys(s.tap_state->sender);
    return keytap::Verdict::Pass;
  }
  if (!event.taken && !s.forwarding.load()) return keytap::Verdict::Pass;
  std::lock_guard lock(s.tap_state_mu);
  // Checked again under the lock: a forwarding-off that released the held
  // keys has finished, and no key it could hand back may be reported after
  // those releases.
  if (!s.tap_state) return keytap::Verdict::Pass;
  if (event.taken) {
    s.keyboard_taken = true;
  } else if (!s.forwarding.load()) {
    return keytap::Verdict::Pass;
  }
  const TapShared& shared = *s.tap_state;
  const std::uint16_t key = event.key_code;
  const std::uint64_t flags = event.flags;

  if (event.type == keytap::kTypeKeyDown || event.type == keytap::kTypeKeyUp) {
    const bool down = event.type == keytap::kTypeKeyDown;
    if (event_matches_any_shortcut(key, flags, shared.shortcuts)) {
      if (down) {
        release_forwarded_modifiers(shared.sender);
        send_toggle(shared.sender);
      }
    } else if (auto scan = mac_vkey_to_windows_scan(key)) {
      {
        std::lock_guard held(s.modifiers_mu);
        std::erase(s.forwarded_keys, key);
        if (down) s.forwarded_keys.push_back(key);
      }
      if (!shared.sender.send(scan_event(*scan, down ? KeyDirection::Down : KeyDirection::Up, modifier_bits(flags)))) {
        module_logger(kLogTarget)->warn("keyboard capture: receiver dropped");
      }
    }
    return swallow(event);
  }

  if (event.type != keytap::kTypeFlagsChanged) return keytap::Verdict::Pass;

  if (key == 57) {  // Caps Lock
    const bool has_entry = std::any_of(shared.shortcuts.begin(), shared.shortcuts.end(),
                                       [](const ShortcutEntry& e) { return e.enabled && e.key_code == 57; });
    if (!has_entry) return keytap::Verdict::Pass;
    // Under TAP_STATE, with the rest of the capture's state.
    TapShared& own = *s.tap_state;
    const auto now = input_clock().now();
    if (!own.last_caps_toggle || now - *own.last_caps_toggle >= kCapsLockDebounce) {
      own.last_caps_toggle = now;
      send_toggle(shared.sender);
    }
    return swallow(event);
  }

  const auto pressed = modifier_pressed(key, flags);
  if (!pressed) return keytap::Verdict::Pass;  // Function and anything else
  {
    std::lock_guard mods(s.modifiers_mu);
    std::erase(s.forwarded_modifiers, key);
    if (*pressed) s.forwarded_modifiers.push_back(key);
  }
  if (auto scan = mac_vkey_to_windows_scan(key)) {
    (void)shared.sender.send(scan_event(*scan, *pressed ? KeyDirection::Down : KeyDirection::Up, modifier_bits(flags)));
  }
  return keytap::Verdict::Pass;
}

keytap::Backend& capture_backend() {
  keytap::Backend* b = state().backend.load();
  return b ? *b : keytap::system_backend();
}

void set_capture_backend(keytap::Backend* backend) { state().backend.store(backend); }

}  // namespace lumaphore::input
