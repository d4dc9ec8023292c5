#pragma once

#include <mutex>
#include <vector>

#include "lumaphore/platform/pasteboard/pasteboard.hpp"

namespace lumaphore::platform::pasteboard {

// A scriptable clipboard: copies by "the user", failing writes, and a record of writes.
class FakePasteboard final : public Pasteboard {
 public:
  void user_copies_text(std::string text);
  void user_copies_image();
  // Writes fail; `clears_first` makes a failed write still change the content (and the count).
  void fail_writes(bool fail, bool clears_first = false);
  std::vector<std::string> writes() const;

  std::int64_t change_count() override;
  std::optional<std::string> read_text() override;
  bool write_text(std::string_view text) override;

 private:
  mutable std::mutex mu_;
  std::int64_t count_ = 7;
  std::optional<std::string> text_;
  bool fail_ = false;
  bool clears_first_ = false;
  std::vector<std::string> writes_;
};

}  // namespace lumaphore::platform::pasteboard
