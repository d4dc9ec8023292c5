#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lumaphore/toolkit/texture.hpp"

namespace lumaphore::toolkit {
namespace {

// The decoder thread stores frames while the drawing side copies them: every
// frame is released exactly once, and a copy keeps its frame alive.
TEST(LatestFrameSource, StoresAndCopiesFromTwoThreads) {
  constexpr int kFrames = 2000;
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 0xFF);
  std::atomic<int> released{0};
  std::atomic<int> copied{0};
  LatestFrameSource source([&] { copied.fetch_add(1, std::memory_order_relaxed); });

  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i)
      source.store(TextureFrame::wrap(pixels.data(), 16, 16, 64, [&] { released.fetch_add(1); }));
  });
  int seen = 0;
  while (released.load() < kFrames - 1) {
    if (auto frame = source.copy_frame()) {
      EXPECT_EQ(frame->width(), 16);
      EXPECT_EQ(frame->data()[0], 0xFF);
      ++seen;
    }
    if (seen > 1000000) break;
  }
  producer.join();
  auto last = source.copy_frame();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(released.load(), kFrames - 1);
  source.store(nullptr);
  EXPECT_EQ(released.load(), kFrames - 1);  // the copy still holds the last one
  last.reset();
  EXPECT_EQ(released.load(), kFrames);
  EXPECT_GE(copied.load(), 1);
}

}  // namespace
}  // namespace lumaphore::toolkit
