#pragma once

// The system's general clipboard, as plain UTF-8 text with a change counter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaphore::platform::pasteboard {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Rises with every change of the clipboard's content, by anyone.
  virtual std::int64_t change_count() = 0;
  // The plain text on the clipboard; absent when it holds none.
  virtual std::optional<std::string> read_text() = 0;
  // Replaces the content with the text; false when the write failed.
  virtual bool write_text(std::string_view text) = 0;
};

// Linux: no clipboard is offered here. The count never moves, nothing is
// read, and writes fail.
Pasteboard& system_pasteboard();

}  // namespace lumaphore::platform::pasteboard
