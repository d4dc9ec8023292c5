/*
 * Keeps the clipboard's text, change count and write record in memory behind one mutex, so one
 * thread can script it while another polls. User copies and successful writes raise the count, but
 * only successful writes are recorded.
 */
#include "lumaphore/platform/pasteboard/fake.hpp"

namespace lumaphore::platform::pasteboard {

void FakePasteboard::user_copies_text(std::string text) {
  std::lock_guard lock(mu_);
  count_++;
  text_ = std::move(text);
}

void FakePasteboard::user_copies_image() {
  std::lock_guard lock(mu_);
  count_++;
  text_.reset();
}

void FakePasteboard::fail_writes(bool fail, bool clears_first) {
  std::lock_guard lock(mu_);
  fail_ = fail;
  clears_first_ = clears_first;
}

std::vector<std::string> FakePasteboard::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::int64_t FakePasteboard::change_count() {
  std::lock_guard lock(mu_);
  return count_;
}

std::optional<std::string> FakePasteboard::read_text() {
  std::lock_guard lock(mu_);
  return text_;
}

bool FakePasteboard::write_text(std::string_view text) {
  std::lock_guard lock(mu_);
  if (fail_) {
    // On a fresh object this takes the count from 7 to 8 and drops the text, while writes_ stays
    // as it was.
    if (clears_first_) {
      count_++;
      text_.reset();
    }
    return false;
  }
  count_++;  // clearing and setting count as one change here
  text_ = std::string(text);
  writes_.emplace_back(text);
  return true;
}

}  // namespace lumaphore::platform::pasteboard
