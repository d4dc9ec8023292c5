#pragma once

// The test host's picture: captions (the host's name, its clock, the last
// keys, pointer and clipboard it received) drawn into each frame on its way
// into the host's encoder, over the moving test pattern.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::dev_stack {

// What one host shows; written from the host's event loop, read by the
// encoder's streaming thread.
class PictureCaptions {
 public:
  static constexpr std::size_t kKeptKeys = 12;
  static constexpr std::size_t kCaptionChars = 48;

  explicit PictureCaptions(std::string title) : title_(std::move(title)) {}

  void key(std::string name);
  void pointer(std::uint16_t x, std::uint16_t y, bool click);
  void clipboard(const std::string& text);
  void session(std::string state);

  // The caption lines of the next frame, the clock included.
  std::vector<std::string> lines();

 private:
  std::mutex mutex_;
  std::string title_;
  std::string session_ = "WAITING";
  std::deque<std::string> keys_;
  std::string pointer_ = "-";
  std::uint64_t clicks_ = 0;
  std::string clipboard_ = "-";
  std::uint64_t frames_ = 0;
};

// Installs the process's hook on new encoders (once; after the media stack
// is prepared).
Result<void, std::string> install_picture_hook();

// While alive, every encoder created on this thread draws `captions`.
class CaptionScope {
 public:
  explicit CaptionScope(std::shared_ptr<PictureCaptions> captions);
  ~CaptionScope();
  CaptionScope(const CaptionScope&) = delete;
  CaptionScope& operator=(const CaptionScope&) = delete;
};

// Printable caption text: ASCII kept, anything else as U+XXXX, cut to
// `limit` characters.
std::string caption_text(const std::string& utf8, std::size_t limit);

}  // namespace lumaphore::dev_stack
