/*
 * Listens for the input source shortcuts, takes them away from the apps, and turns them into
 * toggle commands on a channel. A tap thread calls ime_capture_tap_callback, which finds the
 * sender and shortcut list in shared state, and the owner reads the results through recv_timeout
 * or try_recv. One capture is live at a time: starting a new one first stops and joins the old.
 */
#include "lumaphore/input/ime_capture.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log.hpp"
#include "lumaphore/input/shortcuts.hpp"

namespace lumaphore::input {

namespace keytap = platform::keytap;

namespace {

constexpr const char* kImeCaptureLogTarget = "lumaphore_input::ime::macos_capture";

struct ImeShared {
  CaptureSender sender;
  std::vector<ShortcutEntry> shortcuts;
};

// When both locks are needed, live_mu comes before mu. mu must not be held while joining a tap
// thread, since the callback on that thread takes it.
struct ImeCaptureState {
  std::mutex mu;
  std::optional<ImeShared> shared;
  std::mutex live_mu;
  std::shared_ptr<MacOsImeCapture::Impl> live;
};

ImeCaptureState& ime_state() {
  static ImeCaptureState* s = new ImeCaptureState;  // never destroyed: reachable from tap threads
  return *s;
}

}  // namespace

struct MacOsImeCapture::Impl {
  Receiver<InputEvent> rx;
  std::atomic<bool> stop{false};
  std::mutex tap_mu;
  // Borrowed from the tap thread and set only while its loop runs; tap_mu guards it.
  keytap::Tap* tap = nullptr;
  std::mutex join_mu;
  std::thread thread;

  // Can run twice, once when a newer capture takes over and once in the destructor; joinable()
  // lets the second call skip the join. stop is set before wake, so a thread that hasn't published
  // its tap yet sees it at the loop test.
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

void ime_tap_thread(MacOsImeCapture::Impl* impl, keytap::Backend* backend) {
  auto log = module_logger(kImeCaptureLogTarget);
  auto tap = backend->create(kImeCaptureEventMask, [](keytap::KeyEvent& e) { return ime_capture_tap_callback(e); });
  if (!tap) {
    log->error("{} failed ({})", backend->name(), backend->create_failure_hint());
    return;
  }
  if (!tap->attach()) {
    log->error("IME capture: {} could not be attached to its thread", backend->name());
    return;
  }
  tap->enable();
  // This capture always wants the keys it is given.
  tap->forwarding_changed(true);
  {
    std::lock_guard lock(impl->tap_mu);
    impl->tap = tap.get();
  }
  log->info("{} installed \u2014 IME shortcuts emit ImeCommand::Toggle", backend->name());
  while (!impl->stop.load()) {
    if (tap->run_slice(kTapSlice) == keytap::SliceResult::Disabled) {
      log->warn("{} disabled by the system; IME shortcut capture stopped", backend->name());
      break;
    }
  }
  {
    std::lock_guard lock(impl->tap_mu);
    // Cleared before the tap is destroyed, so stop_and_join can't wake a dead one.
    impl->tap = nullptr;
  }
  tap.reset();
}

}  // namespace

MacOsImeCapture::MacOsImeCapture(bool caps_lock_toggle)
    : impl_(std::make_shared<Impl>()), caps_lock_toggle_(caps_lock_toggle) {
  auto& s = ime_state();
  std::lock_guard live(s.live_mu);
  if (s.live) {
    s.live->stop_and_join();
    s.live.reset();
  }
  auto shortcuts = build_ime_shortcut_list(caps_lock_toggle);
  auto [tx, rx] = make_channel<InputEvent>();
  impl_->rx = std::move(rx);
  {
    std::lock_guard lock(s.mu);
    // Filled before the thread starts, because the callback passes keys through while shared is
    // empty.
    s.shared = ImeShared{std::move(tx), std::move(shortcuts)};
  }
  impl_->thread = std::thread(ime_tap_thread, impl_.get(), &capture_backend());
  s.live = impl_;
}

MacOsImeCapture::~MacOsImeCapture() {
  auto& s = ime_state();
  std::lock_guard live(s.live_mu);
  impl_->stop_and_join();
  // A capture that has been replaced must not clear the sender of the one now live.
  if (s.live == impl_) {
    s.live.reset();
    std::lock_guard lock(s.mu);
    s.shared.reset();
  }
}

Received<InputEvent> MacOsImeCapture::recv_timeout(std::chrono::milliseconds timeout) {
  return impl_->rx.recv_timeout(timeout);
}

Received<InputEvent> MacOsImeCapture::try_recv() { return impl_->rx.try_recv(); }

bool tap_should_stop() {
  auto& s = ime_state();
  std::lock_guard live(s.live_mu);
  return s.live ? s.live->stop.load() : false;
}

keytap::Verdict ime_capture_tap_callback(keytap::KeyEvent& event) {
  auto& s = ime_state();
  std::lock_guard lock(s.mu);
  if (!s.shared) return keytap::Verdict::Pass;
  if (event.type != keytap::kTypeKeyDown && event.type != keytap::kTypeKeyUp) return keytap::Verdict::Pass;
  if (!event_matches_any_shortcut(event.key_code, event.flags, s.shared->shortcuts)) return keytap::Verdict::Pass;
  // Only key-down sends a command, but both halves are swallowed, so apps don't see a lone key-up.
  // A failed send is logged and the key is swallowed all the same.
  if (event.type == keytap::kTypeKeyDown && !s.shared->sender.send(InputEvent{protocol::ImeCommand::toggle()})) {
    module_logger(kImeCaptureLogTarget)->warn("IME capture: receiver dropped");
  }
  return swallow(event);
}

}  // namespace lumaphore::input
