/*
 * Turns each error's kind into one line of text, filling in only the payload fields that the kind
 * uses. No switch has a default, so a kind value that matches no case falls through to the empty
 * string at the end.
 */
#include "lumaphore/input/errors.hpp"

#include <fmt/format.h>

namespace lumaphore::input {

std::string ImeError::message() const {
  switch (kind) {
    case Kind::Unsupported:
      return "IME switching is only implemented on macOS";
    case Kind::SourceNotFound:
      return fmt::format("input source not found: {}", text);
    case Kind::SelectFailed:
      // The raw status is printed in decimal, so -50 reads OSStatus=-50.
      return fmt::format("TISSelectInputSource failed: OSStatus={}", status);
    case Kind::CurrentSourceNull:
      return "TISCopyCurrentKeyboardInputSource returned null";
    case Kind::UnknownSourceId:
      return fmt::format("unknown input source id: {}", text);
    case Kind::ShortcutDisabled:
      return "Select previous/next input source shortcut is disabled in System Settings";
    case Kind::HotkeyRead:
      return fmt::format("failed to read symbolic hotkey: {}", text);
    case Kind::EventPost:
      return fmt::format("CGEventPost failed: {}", text);
    case Kind::AllFallbacksFailed:
      // Here text holds the wanted source and text2 the one found active, so swapping them would
      // reverse the report.
      return fmt::format("IME switch failed after all fallbacks (target={}, actual={})", text, text2);
  }
  return {};
}

std::string InjectError::message() const {
  switch (kind) {
    case Kind::Unsupported:
      return "scan-code injection is only implemented on macOS";
    case Kind::NoMapping:
      // Padded to two hex digits: scan 7 prints as 0x07.
      return fmt::format("no macOS key mapping for Windows scan code 0x{:02X}", scan);
    case Kind::PostFailed:
      return fmt::format("inject CGEventPost failed: {}", text);
  }
  return {};
}

std::string CaptureError::message() const {
  switch (kind) {
    case Kind::HookFailed:
      return "SetWindowsHookExW(WH_KEYBOARD_LL) failed";
    case Kind::ReceiverDropped:
      return "capture event receiver dropped";
  }
  return {};
}

}  // namespace lumaphore::input
