#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace lumaphore::test {

// Threads of this process, or only those named `name`.
inline std::size_t thread_count(std::string_view name = {}) {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm_name;
      std::getline(comm, comm_name);
      n += name.empty() || comm_name == name;
    }
    closedir(dir);
  }
  return n;
}

}  // namespace lumaphore::test
