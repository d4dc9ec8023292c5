#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lumaphore/base/process_threads.hpp"

namespace lumaphore::test {

// Threads of this process, or only those named `name`.
inline std::size_t thread_count(std::string_view name = {}) {
  std::size_t n = 0;
  for (const auto& [thread, count] : process_threads()) {
    if (name.empty() || thread == name) n += count;
  }
  return n;
}

// One line per thread name: "name xN".
inline std::string thread_names() {
  std::string out;
  for (const auto& [name, n] : process_threads()) out += name + " x" + std::to_string(n) + "\n";
  return out;
}

}  // namespace lumaphore::test
