/*
 * Checks the picture's memory layout, its reference counting and the pool's reuse, through both
 * the C functions and the C++ handle. The live count is shared by the whole process, so tests that
 * check it take its value first and compare against that baseline. Identity checks compare raw
 * addresses to tell a reused picture from a new one.
 */
#include "lumaphore/pixel_buffer/pixel_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace lumaphore::pixel_buffer {
namespace {

TEST(PixelBuffer, CApiDescribesTheMemory) {
  const auto before = live_pixel_buffers();
  // An odd width forces padding: 33 pixels need 132 bytes and the row becomes 192, so the fill
  // below covers 192 * 7 = 1344 bytes, padding included.
  auto p = PixelBuffer::allocate(33, 7);
  ASSERT_TRUE(p);
  LumaphorePixelBuffer* raw = p.get();
  EXPECT_EQ(lumaphore_pixel_buffer_width(raw), 33u);
  EXPECT_EQ(lumaphore_pixel_buffer_height(raw), 7u);
  EXPECT_GE(lumaphore_pixel_buffer_bytes_per_row(raw), 33u * 4);
  EXPECT_EQ(lumaphore_pixel_buffer_bytes_per_row(raw) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lumaphore_pixel_buffer_base_address(raw)) % 64, 0u);
  // The whole picture is writable and readable.
  std::memset(p.mutable_data(), 0xAB, p.bytes_per_row() * p.height());
  EXPECT_EQ(p.data()[p.bytes_per_row() * p.height() - 1], 0xAB);
  EXPECT_EQ(live_pixel_buffers(), before + 1);
  EXPECT_EQ(lumaphore_pixel_buffer_live_count(), before + 1);
  p = PixelBuffer();
  EXPECT_EQ(live_pixel_buffers(), before);
  EXPECT_EQ(lumaphore_pixel_buffer_live_count(), before);
}

TEST(PixelBuffer, NullIsAcceptedEverywhere) {
  EXPECT_EQ(lumaphore_pixel_buffer_retain(nullptr), nullptr);
  lumaphore_pixel_buffer_release(nullptr);
  EXPECT_EQ(lumaphore_pixel_buffer_width(nullptr), 0u);
  EXPECT_EQ(lumaphore_pixel_buffer_height(nullptr), 0u);
  EXPECT_EQ(lumaphore_pixel_buffer_bytes_per_row(nullptr), 0u);
  EXPECT_EQ(lumaphore_pixel_buffer_base_address(nullptr), nullptr);
}

TEST(PixelBuffer, InvalidSizesGiveNothing) {
  struct Case {
    std::uint32_t w, h;
  };
  for (const auto c : {Case{0, 10}, Case{10, 0}, Case{kMaxSide, 1}, Case{1, kMaxSide}}) {
    EXPECT_FALSE(PixelBuffer::allocate(c.w, c.h)) << c.w << "x" << c.h;
    // The pool's constructor takes any size; the refusal shows only when acquire() tries to make a
    // picture.
    PixelBufferPool pool(c.w, c.h);
    EXPECT_FALSE(pool.acquire()) << c.w << "x" << c.h;
  }
}

TEST(PixelBuffer, RetainAndReleaseCountReferences) {
  const auto before = live_pixel_buffers();
  auto p = PixelBuffer::allocate(4, 4);
  LumaphorePixelBuffer* raw = p.get();
  EXPECT_EQ(lumaphore_pixel_buffer_retain(raw), raw);  // a holder's own reference
  EXPECT_EQ(p.use_count(), 2u);
  {
    PixelBuffer copy = p;
    EXPECT_EQ(p.use_count(), 3u);
  }
  p = PixelBuffer();  // the producer lets go; the holder keeps the picture
  // The live count follows pictures, not references: it stayed at one through counts of 2, 3 and
  // 2, and drops only when the last reference goes below.
  EXPECT_EQ(live_pixel_buffers(), before + 1);
  EXPECT_EQ(lumaphore_pixel_buffer_width(raw), 4u);
  lumaphore_pixel_buffer_release(raw);
  EXPECT_EQ(live_pixel_buffers(), before);
}

TEST(PixelBufferPool, ReusesReleasedPicturesUpToItsKeep) {
  const auto before = live_pixel_buffers();
  PixelBufferPool pool(16, 16, 2);
  std::vector<PixelBuffer> out;
  for (int i = 0; i < 3; ++i) out.push_back(pool.acquire());
  const auto* first = out[0].get();
  EXPECT_EQ(live_pixel_buffers(), before + 3);
  out.clear();
  EXPECT_EQ(pool.idle(), 2u);  // the third was freed
  EXPECT_EQ(live_pixel_buffers(), before);
  auto again = pool.acquire();
  auto again2 = pool.acquire();
  // Either order will do, but out[0] must be among the two pictures kept, so this relies on
  // clear() not releasing it last.
  EXPECT_TRUE(again.get() == first || again2.get() == first);
  EXPECT_EQ(pool.idle(), 0u);
}

// A scaled picture records the size it was made from; a picture back from
// its pool starts at its own size again.
TEST(PixelBufferPool, TheSourceSizeIsThePicturesOwnUntilSetAndAfterReuse) {
  PixelBufferPool pool(8, 4, 1);
  auto p = pool.acquire();
  EXPECT_EQ(p.source_width(), 8u);
  EXPECT_EQ(p.source_height(), 4u);
  p.set_source_size(1920, 1080);
  EXPECT_EQ(p.source_width(), 1920u);
  EXPECT_EQ(p.source_height(), 1080u);
  const auto* raw = p.get();
  p = PixelBuffer();
  auto again = pool.acquire();
  // The pool keeps one picture and only one was ever made, so the same address must come back;
  // otherwise the size checks below would not be testing reuse.
  ASSERT_EQ(again.get(), raw);
  EXPECT_EQ(again.source_width(), 8u);
  EXPECT_EQ(again.source_height(), 4u);
  EXPECT_EQ(PixelBuffer().source_width(), 0u);
  PixelBuffer().set_source_size(1, 1);  // nothing to set
}

TEST(PixelBufferPool, PicturesOutliveTheirPool) {
  const auto before = live_pixel_buffers();
  // The optional lets the test destroy the pool while a picture is still out. The picture's share
  // of the Core keeps the retired flag readable, so its release frees it instead of listing it.
  std::optional<PixelBufferPool> pool;
  pool.emplace(8, 8);
  auto p = pool->acquire();
  pool.reset();
  EXPECT_EQ(p.width(), 8u);
  p = PixelBuffer();
  EXPECT_EQ(live_pixel_buffers(), before);
}

TEST(PixelBufferPool, ManyThreadsReleasing) {
  const auto before = live_pixel_buffers();
  PixelBufferPool pool(8, 8, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        // Each pass takes a picture, shares it and drops both references, so at most four are out
        // at once over 8000 acquires. The write would race if the pool ever gave one picture to
        // two threads.
        auto a = pool.acquire();
        auto b = a;
        a.mutable_data()[0] = static_cast<std::uint8_t>(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(live_pixel_buffers(), before);
  EXPECT_LE(pool.idle(), 4u);
}

}  // namespace
}  // namespace lumaphore::pixel_buffer
