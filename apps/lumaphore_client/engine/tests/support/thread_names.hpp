#pragma once

// Threads of this process by name, read from /proc (names are the first 15
// bytes the thread set).

#include <filesystem>
#include <fstream>
#include <string>

namespace lumaphore::engine::testing {

inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name ? 1 : 0;
  }
  return n;
}

}  // namespace lumaphore::engine::testing
