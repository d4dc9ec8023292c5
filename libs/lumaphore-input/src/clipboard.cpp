/*
 * Reports clipboard changes made by others while keeping the caller's own writes out of that
 * report. The system version compares the pasteboard's change counter with a stored baseline, and
 * the in-memory version keeps a pending text instead. In both, one mutex covers each check
 * together with its update.
 */
#include "lumaphore/input/clipboard.hpp"

#include "log.hpp"
#include "lumaphore/input/host_platform.hpp"

namespace lumaphore::input {

SystemClipboard::SystemClipboard() : SystemClipboard(host_pasteboard()) {}

SystemClipboard::SystemClipboard(platform::pasteboard::Pasteboard& pasteboard) : pasteboard_(pasteboard) {
  reset_baseline();
}

std::optional<std::string> SystemClipboard::take_change() {
  std::lock_guard lock(mu_);
  const std::int64_t count = pasteboard_.change_count();
  if (count == baseline_) return std::nullopt;
  // Moved whatever read_text gives, so a change without text is consumed as well.
  baseline_ = count;
  return pasteboard_.read_text();
}

void SystemClipboard::reset_baseline() {
  std::lock_guard lock(mu_);
  baseline_ = pasteboard_.change_count();
}

void SystemClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mu_);
  if (pasteboard_.write_text(text)) {
    // Absorbs our own write; without this the next take_change would return the text just set.
    baseline_ = pasteboard_.change_count();
  } else {
    module_logger("lumaphore_input::clipboard")->warn("clipboard write failed");
  }
}

std::optional<std::string> MemoryClipboard::take_change() {
  std::lock_guard lock(mu_);
  auto change = std::move(pending_);
  // A moved-from optional still holds a value, so without this reset the next call would report a
  // second change.
  pending_.reset();
  return change;
}

void MemoryClipboard::reset_baseline() {
  std::lock_guard lock(mu_);
  pending_.reset();
}

void MemoryClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ = std::string(text);
}

void MemoryClipboard::copy_on_host(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ = std::string(text);
  pending_ = std::string(text);
}

std::optional<std::string> MemoryClipboard::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace lumaphore::input
