// Linux has no system-wide keyboard input sources to switch: callers answer
// that input-method switching is not offered here.

#include "lumaphore/platform/input_sources/input_sources.hpp"

namespace lumaphore::platform::input_sources {
namespace {

class LinuxInputSources final : public InputSources {
 public:
  bool supported() override { return false; }
  std::optional<std::string> current_source_id() override { return std::nullopt; }
  SelectResult select(const std::string&) override { return {false, 0}; }
};

}  // namespace

InputSources& system_input_sources() {
  static LinuxInputSources sources;
  return sources;
}

}  // namespace lumaphore::platform::input_sources
