#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "lumaphore/platform/input_sources/input_sources.hpp"

namespace lumaphore::platform::input_sources {

// Scriptable input sources: a set of installed ids, the active one, whether
// a selection takes effect, and a record of every selection asked for.
class FakeInputSources final : public InputSources {
 public:
  FakeInputSources();
  void install(const std::string& id);
  void uninstall(const std::string& id);
  // How often the active source was asked for.
  int current_queries() const;
  void set_current(std::optional<std::string> id);
  // Whether select() makes the source active (it still answers success).
  void set_selection_takes(bool takes);
  void set_select_status(std::int32_t status);
  std::vector<std::string> selections() const;
  void clear_selections();

  bool supported() override { return true; }
  std::optional<std::string> current_source_id() override;
  SelectResult select(const std::string& source_id) override;
  std::optional<SwitchShortcut> switch_shortcut(SwitchDirection direction) override;
  // What switch_shortcut answers (nullopt at first).
  void set_switch_shortcut(SwitchDirection direction, std::optional<SwitchShortcut> shortcut);

 private:
  mutable std::mutex mu_;
  std::set<std::string> installed_;
  std::optional<std::string> current_;
  bool takes_ = true;
  std::int32_t status_ = 0;
  std::vector<std::string> selections_;
  int current_queries_ = 0;
  std::optional<SwitchShortcut> previous_;
  std::optional<SwitchShortcut> next_;
};

}  // namespace lumaphore::platform::input_sources
