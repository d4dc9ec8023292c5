/*
 * Answers this process's own id and another process's executable path as /proc gives it; callers
 * share one object without state through system_process().
 */
#include <unistd.h>

#include <array>
#include <string>

#include "lumaphore/platform/process/process.hpp"

namespace lumaphore::platform::process {
namespace {

class LinuxProcessInfo final : public ProcessInfo {
 public:
  std::int32_t self_pid() override { return static_cast<std::int32_t>(getpid()); }

  std::optional<std::string> executable_path(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::array<char, kMaxExecutablePath> buf;
    const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    // readlink cuts a long target without an error and adds no terminator, so a result that fills
    // the buffer counts as truncated, and n alone marks the string's end.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }
};

}  // namespace

ProcessInfo& system_process() {
  static LinuxProcessInfo info;
  return info;
}

}  // namespace lumaphore::platform::process
