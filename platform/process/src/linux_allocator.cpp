// glibc's allocator settings: M_ARENA_MAX and malloc_trim.

#include <malloc.h>

#include <algorithm>

#include "lumaphore/platform/process/allocator.hpp"

namespace lumaphore::platform::process {

bool limit_allocator_arenas(int arenas) { return mallopt(M_ARENA_MAX, std::max(1, arenas)) == 1; }

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace lumaphore::platform::process
