#pragma once

// The keyboard input sources of the system: which one is active, and
// selecting one by its id.

#include <cstdint>
#include <optional>
#include <string>

namespace lumaphore::platform::input_sources {

struct SelectResult {
  bool found = false;       // a source with that id is installed (enabled or not)
  std::int32_t status = 0;  // the selection's status, 0 for success
  bool operator==(const SelectResult&) const = default;
};

class InputSources {
 public:
  virtual ~InputSources() = default;
  // False where the system has no switchable input sources.
  virtual bool supported() = 0;
  // The active keyboard input source's id; absent when the system gives none.
  virtual std::optional<std::string> current_source_id() = 0;
  // Selects the first installed source with this id.
  virtual SelectResult select(const std::string& source_id) = 0;
};

// Linux: not supported.
InputSources& system_input_sources();

}  // namespace lumaphore::platform::input_sources
