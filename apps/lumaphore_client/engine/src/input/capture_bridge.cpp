#include "input/capture_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <optional>

#include "bridge/api.hpp"
#include "core/log.hpp"
#include "input/sends.hpp"
#include "input/session_slot.hpp"
#include "lumaphore/input/capture.hpp"

namespace lumaphore::engine::input {

namespace elog = lumaphore::engine::log;
using lumaphore::input::RecvStatus;

namespace {

class SystemKeyCapture final : public KeyCapture {
 public:
  explicit SystemKeyCapture(bool caps_lock_toggle) : capture_(caps_lock_toggle) {}
  lumaphore::input::Received<protocol::InputEvent> recv_timeout(std::chrono::milliseconds timeout) override {
    return capture_.recv_timeout(timeout);
  }
  bool installed() const override { return capture_.installed(); }

 private:
  lumaphore::input::MacOsScanCapture capture_;
};

class SystemCaptureSystem final : public CaptureSystem {
 public:
  std::unique_ptr<KeyCapture> open(bool caps_lock_toggle) override {
    return std::make_unique<SystemKeyCapture>(caps_lock_toggle);
  }
  bool installed() const override { return lumaphore::input::scan_capture_installed(); }
  bool set_forwarding(bool on) override { return lumaphore::input::set_scan_capture_forwarding(on); }
  bool settled() const override { return lumaphore::input::scan_capture_settled(); }
  std::string_view tap_name() const override { return lumaphore::input::capture_backend().name(); }
};

std::atomic<CaptureSystem*> chosen_system{nullptr};

}  // namespace

CaptureSystem& system_capture_system() {
  static auto* system = new SystemCaptureSystem();
  return *system;
}

CaptureSystem& capture_system() {
  auto* chosen = chosen_system.load();
  return chosen != nullptr ? *chosen : system_capture_system();
}

void set_capture_system(CaptureSystem* system) { chosen_system.store(system); }

// What one bridge thread shares with its starter and stopper.
struct CaptureBridge::ThreadState {
  std::atomic<bool> stop{false};      // CAPTURE_STOP of this thread
  std::atomic<bool> finished{false};  // the thread has left its loop
  std::promise<bool> ready;           // the tap's installation
  std::atomic<std::uint64_t> failures_logged{0};
  // Nothing is sent after this (the quit's deadline), whatever the drain's
  // own bound; set before `stop`.
  std::atomic<std::chrono::steady_clock::rep> send_until{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  // The thread has released its capture and returns.
  std::mutex ended_mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

CaptureBridge::~CaptureBridge() { stop(); }

void CaptureBridge::run(std::shared_ptr<ThreadState> state, CaptureSystem& system, CaptureBridgeTimings timings) {
  auto capture = system.open(true);
  state->ready.set_value(capture->installed());

  bool failing = false;  // a run of failures is logged once
  auto forward = [&](protocol::InputEvent event) {
    const bool is_ime = event.is<protocol::ImeCommand>();
    SendAnswer sent = Err{std::string("engine fault while sending")};
    try {
      sent = send_event(std::move(event));
    } catch (...) {
    }
    if (sent.ok()) {
      if (failing) elog::info(kLogTarget, "keyboard capture forwarding recovered");
      failing = false;
      if (is_ime && sent.value()) broadcast_state(sent.value()->layout);
    } else if (!failing) {
      failing = true;
      state->failures_logged.fetch_add(1);
      elog::warn(kLogTarget, "keyboard capture forward failed: {}", sent.error());
    } else {
      elog::debug(kLogTarget, "keyboard capture forward failed: {}", sent.error());
    }
  };

  while (!state->stop.load()) {
    auto got = capture->recv_timeout(timings.poll);
    if (got.status == RecvStatus::Disconnected) break;
    if (got.status == RecvStatus::Ok && got.value) forward(std::move(*got.value));
  }
  if (state->stop.load()) {
    // What the capture reports after the stop (keys its tap took before it
    // let the keyboard go, then the releases of the keys held at the host)
    // still reaches the host, until the capture has settled or the bound
    // has passed. Settled is read before the channel: what was queued
    // before it became true is read after.
    constexpr std::chrono::milliseconds kSettleStep{20};
    const std::chrono::steady_clock::time_point send_until{
        std::chrono::steady_clock::duration(state->send_until.load())};
    const auto deadline = std::min(send_until, std::chrono::steady_clock::now() + timings.drain_limit);
    for (;;) {
      const bool settled = system.settled();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = capture->recv_timeout(settled ? std::chrono::milliseconds(0)
                                               : std::clamp(left, std::chrono::milliseconds(0), kSettleStep));
      if (std::chrono::steady_clock::now() >= send_until) break;
      if (got.status == RecvStatus::Ok && got.value) {
        forward(std::move(*got.value));
        continue;
      }
      if (settled || got.status == RecvStatus::Disconnected || left.count() <= 0) break;
    }
  }
  // Finished is marked before the capture is released: once its release is
  // visible, a start() replaces this thread instead of taking it for alive.
  state->finished.store(true);
  capture.reset();
  {
    std::lock_guard lock(state->ended_mutex);
    state->ended = true;
  }
  state->ended_cv.notify_all();
}

Result<void, std::string> CaptureBridge::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    if (!state_->finished.load()) return {};
    thread_.join();  // it ended by itself: replace it
  }
  state_ = std::make_shared<ThreadState>();
  auto ready = state_->ready.get_future();
  thread_ = std::thread(&CaptureBridge::run, state_, std::ref(capture_system()), timings_);
  ++started_;
  const bool installed = ready.wait_for(timings_.ready_wait) == std::future_status::ready && ready.get();
  elog::info(kLogTarget, "keyboard capture bridge started ({} installed: {})", capture_system().tap_name(),
             installed);
  return {};
}

void CaptureBridge::stop() { (void)stop_until(std::nullopt); }

bool CaptureBridge::stop(std::chrono::steady_clock::time_point deadline) { return stop_until(deadline); }

bool CaptureBridge::stop_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  (void)capture_system().set_forwarding(false);  // the releases of held keys follow
  std::thread thread;
  std::shared_ptr<ThreadState> state;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    state = state_;
    if (state) {
      if (deadline) state->send_until.store(deadline->time_since_epoch().count());
      state->stop.store(true);
    }
  }
  if (!thread.joinable()) return true;
  if (deadline) {
    std::unique_lock lock(state->ended_mutex);
    if (!state->ended_cv.wait_until(lock, *deadline, [&] { return state->ended; })) {
      lock.unlock();
      elog::warn(kLogTarget, "keyboard capture bridge still ran at the quit's deadline; left to end by itself");
      thread.detach();  // it holds what it uses (its state, the leaked capture system)
      return false;
    }
  }
  thread.join();
  return true;
}

bool CaptureBridge::thread_held() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

std::uint64_t CaptureBridge::threads_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::uint64_t CaptureBridge::failures_logged() const {
  std::lock_guard lock(mutex_);
  return state_ ? state_->failures_logged.load() : 0;
}

CaptureBridge& capture_bridge() {
  static auto* bridge = new CaptureBridge();  // lives for the process
  return *bridge;
}

Result<void, std::string> start_macos_capture_bridge() { return capture_bridge().start(); }

void stop_macos_capture_bridge() { capture_bridge().stop(); }

bool stop_macos_capture_bridge(std::chrono::steady_clock::time_point deadline) {
  return capture_bridge().stop(deadline);
}

}  // namespace lumaphore::engine::input

namespace lumaphore::engine::api {

boolean is_keyboard_capture_active() { return input::capture_system().installed(); }

void set_keyboard_forwarding(boolean enabled) { (void)input::capture_system().set_forwarding(enabled); }

}  // namespace lumaphore::engine::api
