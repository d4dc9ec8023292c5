#pragma once

// Error values of the input library. Each has a fixed English display text
// (`message()`), which is what callers show and log.

#include <cstdint>
#include <string>

namespace lumaphore::input {

// Input-method switching.
struct ImeError {
  enum class Kind : std::uint8_t {
    Unsupported = 0,         // "IME switching is only implemented on macOS"
    SourceNotFound = 1,      // "input source not found: {text}"
    SelectFailed = 2,        // "TISSelectInputSource failed: OSStatus={status}"
    CurrentSourceNull = 3,   // "TISCopyCurrentKeyboardInputSource returned null"
    UnknownSourceId = 4,     // "unknown input source id: {text}"
    ShortcutDisabled = 5,    // "Select previous/next input source shortcut is disabled in System Settings"
    HotkeyRead = 6,          // "failed to read symbolic hotkey: {text}"
    EventPost = 7,           // "CGEventPost failed: {text}"
    AllFallbacksFailed = 8,  // "IME switch failed after all fallbacks (target={text}, actual={text2})"
  };

  Kind kind = Kind::Unsupported;
  std::string text;
  std::string text2;
  std::int32_t status = 0;

  static ImeError unsupported() { return {Kind::Unsupported, {}, {}, 0}; }
  static ImeError source_not_found(std::string id) { return {Kind::SourceNotFound, std::move(id), {}, 0}; }
  static ImeError select_failed(std::int32_t status) { return {Kind::SelectFailed, {}, {}, status}; }
  static ImeError current_source_null() { return {Kind::CurrentSourceNull, {}, {}, 0}; }
  static ImeError unknown_source_id(std::string id) { return {Kind::UnknownSourceId, std::move(id), {}, 0}; }
  static ImeError shortcut_disabled() { return {Kind::ShortcutDisabled, {}, {}, 0}; }
  static ImeError hotkey_read(std::string why) { return {Kind::HotkeyRead, std::move(why), {}, 0}; }
  static ImeError event_post(std::string why) { return {Kind::EventPost, std::move(why), {}, 0}; }
  static ImeError all_fallbacks_failed(std::string target, std::string actual) {
    return {Kind::AllFallbacksFailed, std::move(target), std::move(actual), 0};
  }

  std::string message() const;
  bool operator==(const ImeError&) const = default;
};

// Key, text and mouse injection.
struct InjectError {
  enum class Kind : std::uint8_t {
    Unsupported = 0,  // "scan-code injection is only implemented on macOS"
    NoMapping = 1,    // "no macOS key mapping for Windows scan code 0x{scan:02X}"
    PostFailed = 2,   // "inject CGEventPost failed: {text}"
  };

  Kind kind = Kind::Unsupported;
  std::uint16_t scan = 0;
  std::string text;

  static InjectError unsupported() { return {Kind::Unsupported, 0, {}}; }
  static InjectError no_mapping(std::uint16_t scan) { return {Kind::NoMapping, scan, {}}; }
  static InjectError post_failed(std::string why) { return {Kind::PostFailed, 0, std::move(why)}; }

  std::string message() const;
  bool operator==(const InjectError&) const = default;
};

// Kept for the wire of errors shared with other platforms; nothing here produces one.
struct CaptureError {
  enum class Kind : std::uint8_t {
    HookFailed = 0,        // "SetWindowsHookExW(WH_KEYBOARD_LL) failed"
    ReceiverDropped = 1,   // "capture event receiver dropped"
  };
  Kind kind = Kind::HookFailed;

  std::string message() const;
  bool operator==(const CaptureError&) const = default;
};

}  // namespace lumaphore::input
