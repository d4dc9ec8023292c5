#pragma once

// The process's memory allocator: how many arenas it keeps for its threads,
// and handing the memory it holds free back to the system.
//
// Each thread that allocates gets an arena of its own up to the allocator's
// limit (on Linux, glibc: eight per core), and an arena keeps what was freed
// in it for later. A session starts dozens of short-lived threads (media
// streaming, decoding, conversion), so without a limit every session leaves
// its freed memory spread over arenas that no later thread may touch again.

namespace lumaphore::platform::process {

// The program's arena limit: the main arena and one more that the other
// threads share, so the window's thread does not wait on the media
// threads' allocations.
inline constexpr int kProgramAllocatorArenas = 2;

// Caps the allocator's arenas at `arenas` (at least 1). Call once, first
// thing in main(), before threads start: arenas that exist stay. Answers
// whether the allocator took the setting.
bool limit_allocator_arenas(int arenas);

// Returns the pages the allocator holds free, in every arena, to the system
// (on Linux, glibc: malloc_trim). Takes a few milliseconds for a large heap:
// call it where a burst of work has just ended, not on a hot path.
void release_free_memory();

}  // namespace lumaphore::platform::process
