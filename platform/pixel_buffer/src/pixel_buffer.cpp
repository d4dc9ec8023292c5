/*
 * Implements the reference-counted picture behind both the C functions and the C++ handle. A
 * picture leaves allocate() or acquire() with one reference; retain and release move the count,
 * and the last release passes it to recycle(), which puts it on its pool's idle list or frees it.
 * A pool and its pictures share a Core through shared_ptr, so a picture can outlast the pool.
 * g_live counts pictures that are out with holders, not idle ones.
 */
#include "lumaphore/pixel_buffer/pixel_buffer.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace lumaphore::pixel_buffer {

namespace {
constexpr std::size_t kAlignment = 64;
std::atomic<std::int64_t> g_live{0};
}  // namespace

struct PixelBufferPool::Core {
  std::mutex mutex;
  std::vector<LumaphorePixelBuffer*> idle;
  std::size_t keep = 0;
  bool retired = false;
};

}  // namespace lumaphore::pixel_buffer

struct LumaphorePixelBuffer {
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::size_t bytes_per_row = 0;
  std::uint8_t* data = nullptr;
  // Empty for a picture from allocate(). An idle picture owns its Core while the Core lists the
  // picture, a cycle that the pool's destructor breaks.
  std::shared_ptr<lumaphore::pixel_buffer::PixelBufferPool::Core> pool;
};

namespace lumaphore::pixel_buffer {

namespace {

LumaphorePixelBuffer* new_buffer(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width >= kMaxSide || height >= kMaxSide) return nullptr;
  // Rounds the row up to a multiple of 64: width 17 needs 68 bytes and gets (68 + 63) / 64 * 64 =
  // 128. This keeps every row aligned and makes the total size a multiple of the alignment, as
  // aligned_alloc expects.
  const std::size_t row = (static_cast<std::size_t>(width) * 4 + kAlignment - 1) / kAlignment * kAlignment;
  auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, row * height));
  if (data == nullptr) return nullptr;
  auto* b = new (std::nothrow) LumaphorePixelBuffer();
  if (b == nullptr) {
    std::free(data);
    return nullptr;
  }
  b->width = width;
  b->height = height;
  b->source_width = width;
  b->source_height = height;
  b->bytes_per_row = row;
  b->data = data;
  return b;
}

void free_buffer(LumaphorePixelBuffer* b) noexcept {
  std::free(b->data);
  delete b;
}

// The last reference went: back to the pool when it still takes pictures.
void recycle(LumaphorePixelBuffer* b) noexcept {
  g_live.fetch_sub(1);
  // Held in a local so that the Core, with the mutex locked below, outlives the lock even when
  // this picture was its last owner.
  auto pool = std::move(b->pool);
  if (pool) {
    std::lock_guard lock(pool->mutex);
    if (!pool->retired && pool->idle.size() < pool->keep) {
      // An idle picture waits with a count of one, which the next acquire() adopts without
      // touching it.
      b->refs.store(1);
      b->source_width = b->width;
      b->source_height = b->height;
      b->pool = pool;
      pool->idle.push_back(b);
      return;
    }
  }
  free_buffer(b);
}

}  // namespace

PixelBuffer PixelBuffer::allocate(std::uint32_t width, std::uint32_t height) {
  auto* b = new_buffer(width, height);
  if (b != nullptr) g_live.fetch_add(1);
  return adopt(b);
}

std::uint32_t PixelBuffer::use_count() const noexcept { return raw_ ? raw_->refs.load() : 0; }

std::uint32_t PixelBuffer::source_width() const noexcept { return raw_ ? raw_->source_width : 0; }

std::uint32_t PixelBuffer::source_height() const noexcept { return raw_ ? raw_->source_height : 0; }

void PixelBuffer::set_source_size(std::uint32_t width, std::uint32_t height) const noexcept {
  if (raw_ == nullptr) return;
  raw_->source_width = width;
  raw_->source_height = height;
}

PixelBufferPool::PixelBufferPool(std::uint32_t width, std::uint32_t height, std::size_t keep)
    : width_(width), height_(height), core_(std::make_shared<Core>()) {
  core_->keep = keep;
}

PixelBufferPool::~PixelBufferPool() {
  std::vector<LumaphorePixelBuffer*> idle;
  {
    std::lock_guard lock(core_->mutex);
    // Set under the same lock that empties the list, so no later release can put a picture back on
    // it.
    core_->retired = true;
    idle.swap(core_->idle);
  }
  for (auto* b : idle) {
    b->pool.reset();
    free_buffer(b);
  }
}

PixelBuffer PixelBufferPool::acquire() {
  LumaphorePixelBuffer* b = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->idle.empty()) {
      b = core_->idle.back();
      core_->idle.pop_back();
    }
  }
  if (b == nullptr) {
    b = new_buffer(width_, height_);
    if (b == nullptr) return {};
    b->pool = core_;
  }
  g_live.fetch_add(1);
  return PixelBuffer::adopt(b);
}

std::size_t PixelBufferPool::idle() const {
  std::lock_guard lock(core_->mutex);
  return core_->idle.size();
}

std::int64_t live_pixel_buffers() noexcept { return g_live.load(); }

}  // namespace lumaphore::pixel_buffer

extern "C" {

LumaphorePixelBuffer* lumaphore_pixel_buffer_retain(LumaphorePixelBuffer* buffer) noexcept {
  // Relaxed order is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  if (buffer != nullptr) buffer->refs.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void lumaphore_pixel_buffer_release(LumaphorePixelBuffer* buffer) noexcept {
  if (buffer == nullptr) return;
  // The release half publishes each holder's earlier accesses; the acquire half lets the last
  // holder see them before the memory is reused or freed.
  if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) lumaphore::pixel_buffer::recycle(buffer);
}

uint32_t lumaphore_pixel_buffer_width(const LumaphorePixelBuffer* buffer) noexcept {
  return buffer ? buffer->width : 0;
}

uint32_t lumaphore_pixel_buffer_height(const LumaphorePixelBuffer* buffer) noexcept {
  return buffer ? buffer->height : 0;
}

size_t lumaphore_pixel_buffer_bytes_per_row(const LumaphorePixelBuffer* buffer) noexcept {
  return buffer ? buffer->bytes_per_row : 0;
}

const uint8_t* lumaphore_pixel_buffer_base_address(const LumaphorePixelBuffer* buffer) noexcept {
  return buffer ? buffer->data : nullptr;
}

int64_t lumaphore_pixel_buffer_live_count(void) noexcept { return lumaphore::pixel_buffer::live_pixel_buffers(); }

}  // extern "C"
