#pragma once

// Plain-text clipboard access in the form a clipboard-sync loop needs: poll
// for a change made locally since the last look, and write without seeing
// the write reported back as a change.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/platform/pasteboard/pasteboard.hpp"

namespace lumaphore::input {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The text of a change made since the last look, if any.
  virtual std::optional<std::string> take_change() = 0;
  // Forgets any change made so far.
  virtual void reset_baseline() = 0;
  // Writes the text without reporting it as a change.
  virtual void set_text(std::string_view text) = 0;
};

// The system's general clipboard (the host's pasteboard service unless one is given).
class SystemClipboard final : public ClipboardBackend {
 public:
  SystemClipboard();
  explicit SystemClipboard(platform::pasteboard::Pasteboard& pasteboard);

  std::optional<std::string> take_change() override;
  void reset_baseline() override;
  void set_text(std::string_view text) override;

 private:
  platform::pasteboard::Pasteboard& pasteboard_;
  std::mutex mu_;
  std::int64_t baseline_ = 0;
};

// An in-memory twin, where no system clipboard is wanted.
class MemoryClipboard final : public ClipboardBackend {
 public:
  std::optional<std::string> take_change() override;
  void reset_baseline() override;
  void set_text(std::string_view text) override;

  // As if a user had copied the text on this computer.
  void copy_on_host(std::string_view text);
  std::optional<std::string> text() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<std::string> pending_;
};

}  // namespace lumaphore::input
