/*
 * Pins the exact wording of the messages built by the input source, injection and capture errors,
 * including how ids, status codes and scan codes are worked into the text. A change of wording has
 * to be made here too, and ime_test.cpp compares some of the same texts.
 */
#include <gtest/gtest.h>

#include "lumaphore/input/errors.hpp"

namespace lumaphore::input {
namespace {

TEST(Errors, DisplayTexts) {
  struct Case {
    // Owns its text, because the error object that message() is called on is a temporary and is
    // gone before the loop runs.
    std::string got;
    const char* want;
  };
  // Scan codes come out as upper-case hex with at least two digits: 0x5 becomes 0x05, 0x3A stays
  // as it is and 0xE052 keeps its four digits.
  const Case cases[] = {
      {ImeError::unsupported().message(), "IME switching is only implemented on macOS"},
      {ImeError::source_not_found("com.x").message(), "input source not found: com.x"},
      {ImeError::select_failed(-50).message(), "TISSelectInputSource failed: OSStatus=-50"},
      {ImeError::current_source_null().message(), "TISCopyCurrentKeyboardInputSource returned null"},
      {ImeError::unknown_source_id("abc").message(), "unknown input source id: abc"},
      {ImeError::shortcut_disabled().message(),
       "Select previous/next input source shortcut is disabled in System Settings"},
      {ImeError::hotkey_read("AppleSymbolicHotKeys missing").message(),
       "failed to read symbolic hotkey: AppleSymbolicHotKeys missing"},
      {ImeError::event_post("denied").message(), "CGEventPost failed: denied"},
      {ImeError::all_fallbacks_failed("korean", "english").message(),
       "IME switch failed after all fallbacks (target=korean, actual=english)"},
      {InjectError::unsupported().message(), "scan-code injection is only implemented on macOS"},
      {InjectError::no_mapping(0x3A).message(), "no macOS key mapping for Windows scan code 0x3A"},
      {InjectError::no_mapping(0x5).message(), "no macOS key mapping for Windows scan code 0x05"},
      {InjectError::no_mapping(0xE052).message(), "no macOS key mapping for Windows scan code 0xE052"},
      {InjectError::post_failed("no source").message(), "inject CGEventPost failed: no source"},
      {CaptureError{CaptureError::Kind::HookFailed}.message(), "SetWindowsHookExW(WH_KEYBOARD_LL) failed"},
      {CaptureError{CaptureError::Kind::ReceiverDropped}.message(), "capture event receiver dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace lumaphore::input
