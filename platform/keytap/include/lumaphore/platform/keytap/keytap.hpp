#pragma once

// Keyboard event tap: sees every key event of the session before any
// application does, and answers for each one whether it passes on to the
// system or is swallowed.
//
// Events carry a Mac virtual key code and Mac-style event flags whatever the
// backend, so the capture rules above this layer run unchanged everywhere.
//
// Life of a tap, all on the thread that runs it:
//   auto tap = backend.create(mask, callback);   // null: refused (no permission, no display)
//   tap->attach();                                // false: cannot be driven by this thread
//   tap->enable();
//   while (!stop) if (tap->run_slice(250ms) == SliceResult::Disabled) break;
//   tap.reset();                                  // destroy
// From any thread: forwarding_changed(on) and wake().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace lumaphore::platform::keytap {

// Event types, in the numbering of the system the capture rules were written for.
inline constexpr std::uint32_t kTypeNull = 0;
inline constexpr std::uint32_t kTypeKeyDown = 10;
inline constexpr std::uint32_t kTypeKeyUp = 11;
inline constexpr std::uint32_t kTypeFlagsChanged = 12;
// Notices that the tap was switched off; they pass through the callback like any event.
inline constexpr std::uint32_t kTypeTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t kTypeTapDisabledByUserInput = 0xFFFFFFFFu;
// Notice of a tap that takes the whole keyboard while forwarding is on (see
// KeyEvent::taken): it has given the keyboard back to the local desktop, and
// every event it took before has been through the callback. Keys pressed
// before may now be released where the tap no longer sees them.
inline constexpr std::uint32_t kTypeKeyboardGivenBack = 0xFFFFFFFDu;

inline constexpr std::uint64_t mask_bit(std::uint32_t type) { return std::uint64_t{1} << type; }

// Event flags: the device-independent modifier flags ...
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;  // Caps Lock
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagNumericPad = 0x200000;
inline constexpr std::uint64_t kFlagFunction = 0x800000;
// ... and the device-dependent bits that tell left from right.
inline constexpr std::uint64_t kDevLeftControl = 0x1;
inline constexpr std::uint64_t kDevLeftShift = 0x2;
inline constexpr std::uint64_t kDevRightShift = 0x4;
inline constexpr std::uint64_t kDevLeftCommand = 0x8;
inline constexpr std::uint64_t kDevRightCommand = 0x10;
inline constexpr std::uint64_t kDevLeftOption = 0x20;
inline constexpr std::uint64_t kDevRightOption = 0x40;
inline constexpr std::uint64_t kDevRightControl = 0x2000;

struct KeyEvent {
  std::uint32_t type = kTypeNull;
  std::uint16_t key_code = 0;  // Mac virtual key code
  std::uint64_t flags = 0;     // Mac-style event flags
  // The event was already taken away from the local desktop (a keyboard
  // grab) and reaches nothing else whatever the verdict. Such a tap took it
  // while forwarding was on, or before a change to off had reached it; a
  // kTypeKeyboardGivenBack notice follows its last taken event. A key the
  // window got just before the tap's grab took effect (the focus had come
  // back to it) is delivered so too, first under that grab: no other path
  // forwards it.
  bool taken = false;
  bool operator==(const KeyEvent&) const = default;
};

enum class Verdict { Pass, Swallow };

// Called on the tap's thread for every event of the mask. The callback may
// change the event (a swallowed event has its type set to kTypeNull).
using Callback = std::function<Verdict(KeyEvent&)>;

enum class SliceResult {
  Running,   // the slice ended (time up or woken)
  Disabled,  // the system switched the tap off or the keyboard was taken away
};

class Tap {
 public:
  virtual ~Tap() = default;
  // Connects the tap to the calling thread's event loop; false when that fails.
  virtual bool attach() = 0;
  virtual void enable() = 0;
  // Delivers events to the callback for at most `limit`, or until wake().
  virtual SliceResult run_slice(std::chrono::milliseconds limit) = 0;
  // Any thread: forwarding of captured keys was switched on or off.
  virtual void forwarding_changed(bool on) = 0;
  // Any thread: ends the current slice early.
  virtual void wake() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // What captures the keys, as the log names it (e.g. "X11 keyboard grab").
  virtual std::string_view name() const = 0;
  // What the user can do when create() fails, as the log says it.
  virtual std::string_view create_failure_hint() const = 0;
  // Null when the system refuses the tap (missing permission, no display).
  virtual std::unique_ptr<Tap> create(std::uint64_t event_mask, Callback callback) = 0;
};

// The backend of this system: X11 where a display can be opened.
Backend& system_backend();

}  // namespace lumaphore::platform::keytap
