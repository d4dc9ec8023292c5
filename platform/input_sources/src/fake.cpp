/*
 * Answers from a set of installed ids and one active id in memory, so a test can script how a
 * selection turns out. A selection checks the installed set, then the scripted status, then
 * whether it takes effect, and only the last step changes the active id. One mutex guards all of
 * this state.
 */
#include "lumaphore/platform/input_sources/fake.hpp"

namespace lumaphore::platform::input_sources {

// Four ids are installed from the start but none is active, so current_source_id() gives nullopt
// until set_current() or a selection that takes effect.
FakeInputSources::FakeInputSources()
    : installed_{"com.apple.keylayout.ABC", "com.apple.keylayout.US", "com.apple.inputmethod.Korean.2SetKorean",
                 "com.apple.inputmethod.Japanese"} {}

void FakeInputSources::install(const std::string& id) {
  std::lock_guard lock(mu_);
  installed_.insert(id);
}

void FakeInputSources::uninstall(const std::string& id) {
  std::lock_guard lock(mu_);
  // Only the installed set changes: an active source that is uninstalled stays the active one.
  installed_.erase(id);
}

int FakeInputSources::current_queries() const {
  std::lock_guard lock(mu_);
  return current_queries_;
}

void FakeInputSources::set_current(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  current_ = std::move(id);
}

void FakeInputSources::set_selection_takes(bool takes) {
  std::lock_guard lock(mu_);
  takes_ = takes;
}

void FakeInputSources::set_select_status(std::int32_t status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

std::vector<std::string> FakeInputSources::selections() const {
  std::lock_guard lock(mu_);
  return selections_;
}

void FakeInputSources::clear_selections() {
  std::lock_guard lock(mu_);
  selections_.clear();
}

std::optional<std::string> FakeInputSources::current_source_id() {
  std::lock_guard lock(mu_);
  current_queries_++;
  return current_;
}

SelectResult FakeInputSources::select(const std::string& source_id) {
  std::lock_guard lock(mu_);
  // An id that is not installed is answered before the recording below, so it never shows up in
  // selections().
  if (!installed_.count(source_id)) return {false, 0};
  selections_.push_back(source_id);
  // A failing selection is recorded but leaves the active source as it was.
  if (status_ != 0) return {true, status_};
  if (takes_) current_ = source_id;
  return {true, 0};
}

std::optional<SwitchShortcut> FakeInputSources::switch_shortcut(SwitchDirection direction) {
  std::lock_guard lock(mu_);
  return direction == SwitchDirection::Previous ? previous_ : next_;
}

void FakeInputSources::set_switch_shortcut(SwitchDirection direction, std::optional<SwitchShortcut> shortcut) {
  std::lock_guard lock(mu_);
  (direction == SwitchDirection::Previous ? previous_ : next_) = shortcut;
}

}  // namespace lumaphore::platform::input_sources
