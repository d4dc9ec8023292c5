#pragma once

// A shortcut-only capture: swallows the input-method shortcuts and emits one
// input-method toggle per key press of one, whether or not keys are being
// forwarded; every other key passes. Like MacOsScanCapture, one is live at a
// time and a new one replaces the old.

#include <chrono>
#include <memory>

#include "lumaphore/input/capture.hpp"

namespace lumaphore::input {

// Event mask of the shortcut tap: key down and key up.
inline constexpr std::uint64_t kImeCaptureEventMask = 0xC00;

class MacOsImeCapture {
 public:
  explicit MacOsImeCapture(bool caps_lock_toggle);
  ~MacOsImeCapture();
  MacOsImeCapture(const MacOsImeCapture&) = delete;
  MacOsImeCapture& operator=(const MacOsImeCapture&) = delete;

  Received<InputEvent> recv_timeout(std::chrono::milliseconds timeout);
  Received<InputEvent> try_recv();
  bool caps_lock_toggle() const { return caps_lock_toggle_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  bool caps_lock_toggle_;
};

// Whether the live shortcut capture's tap thread was asked to end.
bool tap_should_stop();

platform::keytap::Verdict ime_capture_tap_callback(platform::keytap::KeyEvent& event);

}  // namespace lumaphore::input
