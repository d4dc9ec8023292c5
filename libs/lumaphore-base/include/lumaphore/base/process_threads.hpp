#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace lumaphore {

// The threads of this process by name (as the system keeps it, at most 15
// bytes on Linux), with how many carry each name. A thread stays listed
// until it has fully exited.
std::map<std::string, std::size_t> process_threads();

}  // namespace lumaphore
