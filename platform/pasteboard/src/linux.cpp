/*
 * Gives callers on Linux one shared, stateless object, built on the first call (thread-safe for a
 * function-local static) and valid until static destruction at exit.
 */
#include "lumaphore/platform/pasteboard/pasteboard.hpp"

namespace lumaphore::platform::pasteboard {
namespace {

class LinuxPasteboard final : public Pasteboard {
 public:
  std::int64_t change_count() override { return 0; }
  std::optional<std::string> read_text() override { return std::nullopt; }
  bool write_text(std::string_view) override { return false; }
};

}  // namespace

Pasteboard& system_pasteboard() {
  static LinuxPasteboard pasteboard;
  return pasteboard;
}

}  // namespace lumaphore::platform::pasteboard
