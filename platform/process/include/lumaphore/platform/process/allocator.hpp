#pragma once

// The process's memory allocator: how many arenas it keeps for its threads,
// and handing the memory it holds free back to the system.
//
// Each thread that allocates gets an arena of its own up to the allocator's
// limit (on Linux, glibc: eight per core), and an arena keeps what was freed
// in it for later. A session starts dozens of short-lived threads (media
// streaming, decoding, conversion), so without a limit every session leaves
// its freed memory spread over arenas that no later thread may touch again.

#include <functional>
#include <mutex>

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
// (on Linux, glibc: malloc_trim). Takes a few milliseconds for a large heap,
// and holds each arena while it walks it, so that every thread allocating
// there waits: call it where nothing else is busy (ReleaseWhenIdle), not
// beside a stream.
void release_free_memory();

// Hands the free memory back only when nothing is busy. Busy spells (a
// video session, from its start until its threads are gone) are counted in
// and out; the last one out runs the release, and a spell that begins
// meanwhile waits for the release to end rather than running beside it.
// Safe from any thread.
class ReleaseWhenIdle {
 public:
  ReleaseWhenIdle() = default;
  ReleaseWhenIdle(const ReleaseWhenIdle&) = delete;
  ReleaseWhenIdle& operator=(const ReleaseWhenIdle&) = delete;

  // A busy spell begins; waits while a release runs.
  void begin();
  // A busy spell ends: the last one runs `release` (nothing when empty)
  // before another may begin.
  void end(const std::function<void()>& release);
  // Busy spells now.
  int busy() const;

 private:
  mutable std::mutex mutex_;
  int busy_ = 0;  // mutex_
};

}  // namespace lumaphore::platform::process
