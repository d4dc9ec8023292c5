#pragma once

// Keyboard capture: while forwarding is on, every key press and release is
// taken from the local system by the keyboard tap and becomes a set-1
// scan-code event for the host; an input-method shortcut becomes one
// input-method toggle. Modifier changes are reported too but still reach the
// local system.
//
// Capture state is process-wide: one capture is live at a time. Making a new
// capture releases the previous one's tap first (its channel then reports
// Disconnected), and dropping an older handle never stops a newer capture.

#include <chrono>
#include <cstdint>
#include <memory>

#include "lumaphore/input/channel.hpp"
#include "lumaphore/platform/keytap/keytap.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::input {

using protocol::InputEvent;
using CaptureSender = Sender<InputEvent>;

// Event mask of the capture tap: key down, key up, flags changed.
inline constexpr std::uint64_t kCaptureEventMask = 0x1C00;
// The tap thread runs its event loop in slices of this length, so a release joins within one.
inline constexpr std::chrono::milliseconds kTapSlice{250};
// How long a new capture waits for its tap thread to report.
inline constexpr std::chrono::seconds kTapReadyWait{2};
// Caps Lock toggles closer together than this are swallowed without a toggle.
// Each capture keeps its own last toggle: a new capture starts afresh.
inline constexpr std::chrono::milliseconds kCapsLockDebounce{400};

class MacOsScanCapture {
 public:
  explicit MacOsScanCapture(bool caps_lock_toggle);
  ~MacOsScanCapture();
  MacOsScanCapture(const MacOsScanCapture&) = delete;
  MacOsScanCapture& operator=(const MacOsScanCapture&) = delete;

  Received<InputEvent> recv_timeout(std::chrono::milliseconds timeout);
  Received<InputEvent> try_recv();
  bool installed() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

bool scan_capture_installed();
bool scan_capture_forwarding();
// Sets forwarding and returns its previous value. Turning it off reports
// every key forwarded down and not up as released: at once, or, while the
// tap still holds the keyboard (an X11 grab), after the keys it took before
// it gave the keyboard back, which are forwarded too. A tap that stops
// (disabled, or the capture released) releases them as well.
bool set_scan_capture_forwarding(bool on);
// Forwarding is off and every key the tap took has been reported, the held
// keys' releases included.
bool scan_capture_settled();
// Reports the forwarded modifiers as released.
void release_forwarded_modifiers(const CaptureSender& sender);
// Reports every forwarded key, modifiers last, as released.
void release_forwarded_keys(const CaptureSender& sender);

// The tap's callback over the process-wide capture state.
platform::keytap::Verdict event_tap_callback(platform::keytap::KeyEvent& event);
platform::keytap::Verdict swallow(platform::keytap::KeyEvent& event);

// The keytap backend new captures use (the system's unless a test set another).
platform::keytap::Backend& capture_backend();
// nullptr restores the system backend. The backend must outlive the captures made with it.
void set_capture_backend(platform::keytap::Backend* backend);

}  // namespace lumaphore::input
