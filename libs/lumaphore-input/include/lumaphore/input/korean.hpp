#pragma once

// Hangul composition for injected keys while the host's Korean input method
// is active: letter keys of the 2-set layout are composed into syllables
// here and typed as Unicode text; each change erases what no longer matches
// with Backspaces and types the new tail.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumaphore/input/inject.hpp"

namespace lumaphore::input {

// Keys come from the viewer for as long as a session lasts, so the composer's
// state is bounded: a buffer this full is made final before the next key,
// and of the text typed only this much is remembered once it has been typed.
inline constexpr std::size_t kMaxJamoKeys = 64;
inline constexpr std::size_t kComposerTextKeep = 256;

// The jamo keys of the syllables being composed, as a list of keys of our
// own: removing the last key reaches back into finished syllables of the
// list, and rendering replays the keys through the Hangul composer.
class JamoBuffer {
 public:
  JamoBuffer();
  ~JamoBuffer();
  JamoBuffer(JamoBuffer&&) noexcept;
  JamoBuffer& operator=(JamoBuffer&&) noexcept;

  // Lower-case a to z and the upper-case E, O, P, Q, R, T, W.
  static bool is_jamo_key(char c) noexcept;
  void push(char key);
  // False when the buffer was empty.
  bool pop();
  void clear();
  bool empty() const noexcept { return keys_.empty(); }
  std::size_t size() const noexcept { return keys_.size(); }
  // The syllables composed so far, the last one possibly incomplete.
  std::u32string render() const;

 private:
  struct Context;
  std::vector<char> keys_;
  std::unique_ptr<Context> ctx_;
};

class KoreanComposer {
 public:
  JamoBuffer buffer;
  std::u32string committed;
  std::u32string rendered;  // what has been typed on the host since the last reset

  void flush_buffer();
  InjectResult sync_render();
};

// The process-wide composer, locked for as long as the guard lives.
class ComposerGuard {
 public:
  ComposerGuard(std::mutex& mu, KoreanComposer& c) : lock_(mu), composer_(c) {}
  KoreanComposer* operator->() { return &composer_; }
  KoreanComposer& operator*() { return composer_; }

 private:
  std::unique_lock<std::mutex> lock_;
  KoreanComposer& composer_;
};
ComposerGuard composer();

InjectResult inject_korean_press(const ScanCodeEvent& event);
InjectResult flush_korean_composer();
void reset_korean_composer();
bool has_active_korean_buffer();

}  // namespace lumaphore::input
