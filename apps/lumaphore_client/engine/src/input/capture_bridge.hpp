#pragma once

// The keyboard capture bridge: an engine thread that reads the events the
// keyboard capture produces and sends each to the host, to completion and in
// order, through the shared send step. The capture itself (the input
// library's, with its system keyboard tap) is reached through CaptureSystem,
// so tests can script it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lumaphore/base/result.hpp"
#include "lumaphore/input/channel.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::engine::input {

// One capture: the events its tap produced, first in first out.
class KeyCapture {
 public:
  virtual ~KeyCapture() = default;
  // The next event within `timeout`; Timeout, or Disconnected once the
  // capture's channel lost its sending end.
  virtual lumaphore::input::Received<protocol::InputEvent> recv_timeout(std::chrono::milliseconds timeout) = 0;
  virtual bool installed() const = 0;
};

// The process-wide keyboard capture.
class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;
  // A new capture (installs the tap; waits for it a short while).
  virtual std::unique_ptr<KeyCapture> open(bool caps_lock_toggle) = 0;
  // Whether a tap is installed and running.
  virtual bool installed() const = 0;
  // Sets forwarding, answering the previous value; turning it off puts a
  // release of every key forwarded down on the capture's channel (once the
  // keys a tap that holds the keyboard took before are on it).
  virtual bool set_forwarding(bool on) = 0;
  // Forwarding is off and everything the capture will report for the keys
  // it took is on its channel.
  virtual bool settled() const = 0;
  // What captures the keys, as the log names it.
  virtual std::string_view tap_name() const = 0;
};

// The input library's capture.
CaptureSystem& system_capture_system();
// The capture the engine uses; nullptr restores the system's. Change it
// only while the bridge is stopped.
CaptureSystem& capture_system();
void set_capture_system(CaptureSystem* system);

struct CaptureBridgeTimings {
  // The bridge thread checks its stop flag at least this often.
  std::chrono::milliseconds poll{100};
  // How long a start waits for the capture to report its tap.
  std::chrono::milliseconds ready_wait{1000};
  // At a stop, the events the capture still reports (keys its tap took
  // before it let the keyboard go, the releases of held keys) are sent until
  // it has settled, for at most this long.
  std::chrono::milliseconds drain_limit{1000};
};

class CaptureBridge {
 public:
  explicit CaptureBridge(CaptureBridgeTimings timings = {}) : timings_(timings) {}
  ~CaptureBridge();
  CaptureBridge(const CaptureBridge&) = delete;
  CaptureBridge& operator=(const CaptureBridge&) = delete;

  // Starts the bridge thread unless one runs; a thread that has ended (its
  // capture's channel was lost) is joined and replaced.
  Result<void, std::string> start();
  // Turns forwarding off, lets the thread send what the capture still
  // reports until it has settled (bounded), ends and joins it.
  void stop();
  // The quit's stop: as stop(), but the thread sends nothing after
  // `deadline` and is waited for until then only; false when it still ran
  // then (a send or the capture held it): it is left to end by itself.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Observations for tests.
  bool thread_held() const;
  std::uint64_t threads_started() const;
  // Send failures logged (a run of failures is logged once).
  std::uint64_t failures_logged() const;

 private:
  struct ThreadState;
  static void run(std::shared_ptr<ThreadState> state, CaptureSystem& system, CaptureBridgeTimings timings);
  // Both stops; no deadline: wait for the thread however long it takes.
  bool stop_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  CaptureBridgeTimings timings_;
  mutable std::mutex mutex_;  // CAPTURE_THREAD
  std::thread thread_;
  std::shared_ptr<ThreadState> state_;
  std::uint64_t started_ = 0;
};

// The engine's one bridge.
CaptureBridge& capture_bridge();

// Called by the input session starts and stop.
Result<void, std::string> start_macos_capture_bridge();
void stop_macos_capture_bridge();
// The quit's stop (CaptureBridge::stop with a deadline).
bool stop_macos_capture_bridge(std::chrono::steady_clock::time_point deadline);

}  // namespace lumaphore::engine::input
