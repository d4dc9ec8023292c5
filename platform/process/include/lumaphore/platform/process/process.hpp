#pragma once

// Facts about processes: this process's id and another's executable path.

#include <cstdint>
#include <optional>
#include <string>

namespace lumaphore::platform::process {

// Longest executable path asked for; longer paths count as none.
inline constexpr std::size_t kMaxExecutablePath = 4096;

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual std::int32_t self_pid() = 0;
  // The executable's path as raw bytes, absent when the process is gone or unreadable.
  virtual std::optional<std::string> executable_path(std::int32_t pid) = 0;
};

// Linux: /proc/PID/exe.
ProcessInfo& system_process();

}  // namespace lumaphore::platform::process
