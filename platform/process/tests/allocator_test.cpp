#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "lumaphore/platform/process/allocator.hpp"

namespace lumaphore::platform::process {
namespace {

// Resident pages of this process, in bytes (/proc/self/statm).
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The sanitizers bring an allocator of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(Allocator, ArenaLimitIsTaken) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings";
  EXPECT_TRUE(limit_allocator_arenas(kProgramAllocatorArenas));
  EXPECT_TRUE(limit_allocator_arenas(0));  // taken as 1
}

// What a thread freed stays resident (the allocator keeps it for later)
// until the free memory is released: then it leaves the process.
TEST(Allocator, FreedMemoryOfAnEndedThreadLeavesOnRelease) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its quarantine";
  constexpr std::size_t kBlock = 16 * 1024;  // below the size that gets a mapping of its own
  constexpr std::size_t kBlocks = 2048;      // 32 MiB
  constexpr std::size_t kKeptEvery = 8;      // 28 MiB freed in runs of 112 KiB
  constexpr long kReleasedAtLeast = 20L * 1024 * 1024;
  std::vector<char*> kept;
  std::thread([&] {
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      auto* block = static_cast<char*>(std::malloc(kBlock));
      ASSERT_NE(block, nullptr);
      for (std::size_t at = 0; at < kBlock; at += 1024) block[at] = 1;  // touched: resident
      blocks.push_back(block);
    }
    // Every eighth block stays, so the freed ones are runs inside the heap,
    // not at its top, where the allocator would give them back by itself.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i % kKeptEvery == kKeptEvery - 1) {
        kept.push_back(blocks[i]);
      } else {
        std::free(blocks[i]);
      }
    }
  }).join();
  const long before = resident_bytes();
  release_free_memory();
  const long after = resident_bytes();
  for (char* block : kept) std::free(block);
  EXPECT_GE(before - after, kReleasedAtLeast) << "resident before " << before << ", after " << after;
}

// The release runs once nothing is busy: after the last of overlapping
// spells, and again after each later spell that had the time alone.
TEST(ReleaseWhenIdle, TheLastSpellOutReleases) {
  ReleaseWhenIdle idle;
  int released = 0;
  const auto release = [&] { ++released; };
  idle.begin();
  idle.begin();  // the next session starts before the last one has ended
  idle.end(release);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(idle.busy(), 1);
  idle.end(release);
  EXPECT_EQ(released, 1);
  idle.begin();
  idle.end(release);
  EXPECT_EQ(released, 2);
  idle.begin();
  idle.end(nullptr);  // nothing to run
  EXPECT_EQ(idle.busy(), 0);
}

// A spell that begins while the release runs waits for its end.
TEST(ReleaseWhenIdle, ASpellBeginningDuringTheReleaseWaitsForIt) {
  ReleaseWhenIdle idle;
  std::atomic<bool> began{false};
  std::thread late;
  idle.begin();
  idle.end([&] {
    late = std::thread([&] {
      idle.begin();
      began = true;
    });
    // Long enough for the spell to have begun had it not waited; a loaded
    // machine only makes the check weaker, never wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(began.load()) << "a spell began while the release ran";
  });
  late.join();
  EXPECT_TRUE(began.load());
  EXPECT_EQ(idle.busy(), 1);
}

}  // namespace
}  // namespace lumaphore::platform::process
