#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "lumaphore/toolkit/fake_scheduler.hpp"

namespace lumaphore::toolkit {
namespace {

// Work finished on other threads is posted back while the test's thread runs
// the microtasks: every callback runs once, on the test's thread, and each
// poster's callbacks in the order it posted them.
TEST(FakeSchedulerPost, FromOtherThreadsRunsOnTheTestsThreadInOrder) {
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  FakeScheduler scheduler;
  const auto testThread = std::this_thread::get_id();
  std::array<std::vector<int>, kPosters> seen;
  int elsewhere = 0;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        scheduler.post([&, p, i] {
          if (std::this_thread::get_id() != testThread) ++elsewhere;
          seen[p].push_back(i);
        });
      }
    });
  }
  std::size_t total = 0;
  while (total < kPosters * kEach) {
    scheduler.run_microtasks();
    total = 0;
    for (const auto& s : seen) total += s.size();
    std::this_thread::yield();
  }
  for (auto& t : posters) t.join();
  scheduler.run_microtasks();
  EXPECT_EQ(elsewhere, 0);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[i], i);
  }
}

}  // namespace
}  // namespace lumaphore::toolkit
