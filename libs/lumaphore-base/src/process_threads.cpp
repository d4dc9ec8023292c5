#include "lumaphore/base/process_threads.hpp"

#include <dirent.h>

#include <fstream>

namespace lumaphore {

std::map<std::string, std::size_t> process_threads() {
  std::map<std::string, std::size_t> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      // A thread that ended since the listing has no name to read.
      if (std::getline(comm, name)) ++names[name];
    }
    closedir(dir);
  }
  return names;
}

}  // namespace lumaphore
