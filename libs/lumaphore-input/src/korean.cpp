/*
 * Builds Korean syllables from 2-set key presses and keeps the typed text in step with them. Keys
 * gather in a JamoBuffer, which replays them through libhangul on each render; KoreanComposer puts
 * the result after its committed text, and sync_render posts just the difference as backspaces and
 * Unicode characters. One composer serves the whole process behind a plain mutex, so a function
 * holding the guard from composer() must not call another that takes it.
 */
#include "lumaphore/input/korean.hpp"

#include <hangul.h>

#include <algorithm>
#include <array>
#include <optional>

#include "log.hpp"

namespace lumaphore::input {
namespace {

constexpr const char* kKoreanLogTarget = "lumaphore_input::inject::korean_compose";
constexpr char kBackspace = '\b';
constexpr std::uint16_t kKoreanBackspaceScan = 0x0E;

void append_ucs(std::u32string& out, const ucschar* s) {
  if (!s) return;
  for (; *s; ++s) out.push_back(static_cast<char32_t>(*s));
}

// The character a key stands for, Backspace as '\b'; nullopt for keys the composer refuses.
std::optional<char> key_char(std::uint16_t scan, std::uint8_t modifiers) {
  static constexpr std::string_view kDigits = "1234567890";
  static constexpr std::string_view kTop = "qwertyuiop";
  static constexpr std::string_view kMiddle = "asdfghjkl";
  static constexpr std::string_view kBottom = "zxcvbnm";
  char c;
  if (scan >= 0x02 && scan <= 0x0B) return kDigits[scan - 0x02];
  if (scan == 0x39) return ' ';
  if (scan == kKoreanBackspaceScan) return kBackspace;
  if (scan >= 0x10 && scan <= 0x19) {
    c = kTop[scan - 0x10];
  } else if (scan >= 0x1E && scan <= 0x26) {
    c = kMiddle[scan - 0x1E];
  } else if (scan >= 0x2C && scan <= 0x32) {
    c = kBottom[scan - 0x2C];
  } else {
    return std::nullopt;
  }
  // Shift is the lowest modifier bit, so 'q' becomes 'Q'.
  if (modifiers & 0x1) c = static_cast<char>(c - 'a' + 'A');
  return c;
}

struct ComposerState {
  std::mutex mu;
  KoreanComposer composer;
};

ComposerState& composer_state() {
  static ComposerState* s = new ComposerState;  // never destroyed: injectors may run until exit
  return *s;
}

}  // namespace

struct JamoBuffer::Context {
  // Selects the 2-set layout. Creation can yield null, which the destructor and render() check
  // for.
  HangulInputContext* hic = hangul_ic_new("2");
  ~Context() {
    if (hic) hangul_ic_delete(hic);
  }
};

JamoBuffer::JamoBuffer() : ctx_(std::make_unique<Context>()) {}
// Defined here because Context is complete only in this file, and unique_ptr needs that to delete
// it.
JamoBuffer::~JamoBuffer() = default;
JamoBuffer::JamoBuffer(JamoBuffer&&) noexcept = default;
JamoBuffer& JamoBuffer::operator=(JamoBuffer&&) noexcept = default;

bool JamoBuffer::is_jamo_key(char c) noexcept {
  if (c >= 'a' && c <= 'z') return true;
  switch (c) {
    // Only these shifted letters count as jamo keys. Others, such as 'A', are committed by
    // inject_korean_press as plain letters.
    case 'E': case 'O': case 'P': case 'Q': case 'R': case 'T': case 'W':
      return true;
    default:
      return false;
  }
}

void JamoBuffer::push(char key) { keys_.push_back(key); }

// Removes one key press, not one syllable; false tells the caller that the buffer was already
// empty.
bool JamoBuffer::pop() {
  if (keys_.empty()) return false;
  keys_.pop_back();
  return true;
}

void JamoBuffer::clear() { keys_.clear(); }

std::u32string JamoBuffer::render() const {
  std::u32string out;
  if (keys_.empty() || !ctx_->hic) return out;
  HangulInputContext* hic = ctx_->hic;
  hangul_ic_reset(hic);
  for (char k : keys_) {
    hangul_ic_process(hic, k);
    // A key may complete the syllable before it. With "gksr", the 'r' commits the syllable made by
    // "gks" and stays behind as the pre-edit text appended after the loop.
    append_ucs(out, hangul_ic_get_commit_string(hic));
  }
  append_ucs(out, hangul_ic_get_preedit_string(hic));
  hangul_ic_reset(hic);
  return out;
}

// Moves text from buffer to committed without posting; the caller has to run sync_render.
void KoreanComposer::flush_buffer() {
  committed += buffer.render();
  buffer.clear();
}

InjectResult KoreanComposer::sync_render() {
  const std::u32string target = committed + buffer.render();
  if (target == rendered) return {};
  std::size_t common = 0;
  while (common < rendered.size() && common < target.size() && rendered[common] == target[common]) ++common;
  // Everything after the shared prefix is erased and typed again. When one more key turns the last
  // syllable into another, that costs one backspace and one character.
  const std::size_t backspaces = rendered.size() - common;
  module_logger(kKoreanLogTarget)->debug("korean compose: {} -> {} chars ({} backspaces)", rendered.size(), target.size(),
                                   backspaces);
  for (std::size_t i = 0; i < backspaces; ++i) LUMAPHORE_TRY_VOID(inject_backspace());
  if (target.size() > common) LUMAPHORE_TRY_VOID(inject_unicode(std::u32string_view(target).substr(common)));
  rendered = target;
  // Text far behind the cursor never changes again: forget it from both sides alike.
  if (rendered.size() > 2 * kComposerTextKeep) {
    // Both strings lose the same leading characters, so later comparisons still line up. The cap
    // at committed.size() keeps the cut out of the part that comes from the buffer.
    const std::size_t drop = std::min(rendered.size() - kComposerTextKeep, committed.size());
    rendered.erase(0, drop);
    committed.erase(0, drop);
  }
  return {};
}

ComposerGuard composer() {
  auto& s = composer_state();
  return ComposerGuard(s.mu, s.composer);
}

InjectResult inject_korean_press(const ScanCodeEvent& event) {
  auto c = composer();
  const auto ch = key_char(event.scan, event.modifiers);
  if (!ch) return Err{InjectError::no_mapping(event.scan)};
  if (*ch == kBackspace) {
    // The syllable in progress loses a key first; only with an empty buffer does a committed
    // character go.
    if (!c->buffer.pop() && !c->committed.empty()) c->committed.pop_back();
    return c->sync_render();
  }
  if (JamoBuffer::is_jamo_key(*ch)) {
    // Each render replays the whole buffer, so its length is capped.
    if (c->buffer.size() >= kMaxJamoKeys) c->flush_buffer();
    c->buffer.push(*ch);
  } else {
    c->flush_buffer();
    c->committed.push_back(static_cast<char32_t>(*ch));
  }
  return c->sync_render();
}

InjectResult flush_korean_composer() {
  auto c = composer();
  c->flush_buffer();
  return c->sync_render();
}

// Posts nothing: text already typed stays, but the composer can no longer correct it.
void reset_korean_composer() {
  auto c = composer();
  c->buffer.clear();
  c->committed.clear();
  c->rendered.clear();
}

bool has_active_korean_buffer() {
  auto c = composer();
  // Committed text does not count, so Backspace after a flush goes out as a real key.
  return !c->buffer.render().empty();
}

}  // namespace lumaphore::input
