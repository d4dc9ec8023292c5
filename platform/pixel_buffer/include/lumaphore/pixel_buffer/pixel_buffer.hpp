#pragma once

// The C++ side of the picture (pixel_buffer.h): an owning handle and a pool
// of pictures of one size. Producers fill a picture they acquired from a
// pool before handing it out; holders only read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "lumaphore/pixel_buffer/pixel_buffer.h"

namespace lumaphore::pixel_buffer {

// Pictures of this many pixels or more per side are refused.
inline constexpr std::uint32_t kMaxSide = 16384;

// Owns one reference to a picture (or none).
class PixelBuffer {
 public:
  PixelBuffer() = default;
  // Takes over a reference the caller owns.
  static PixelBuffer adopt(LumaphorePixelBuffer* raw) noexcept { return PixelBuffer(raw); }
  // Takes a reference of its own.
  static PixelBuffer retain(LumaphorePixelBuffer* raw) noexcept {
    return PixelBuffer(lumaphore_pixel_buffer_retain(raw));
  }
  // A picture that no pool owns (freed on its last release); empty when the
  // size is 0, kMaxSide or more, or memory is short.
  static PixelBuffer allocate(std::uint32_t width, std::uint32_t height);

  PixelBuffer(const PixelBuffer& o) noexcept : raw_(lumaphore_pixel_buffer_retain(o.raw_)) {}
  PixelBuffer(PixelBuffer&& o) noexcept : raw_(std::exchange(o.raw_, nullptr)) {}
  PixelBuffer& operator=(PixelBuffer o) noexcept {
    std::swap(raw_, o.raw_);
    return *this;
  }
  ~PixelBuffer() { lumaphore_pixel_buffer_release(raw_); }

  explicit operator bool() const noexcept { return raw_ != nullptr; }
  LumaphorePixelBuffer* get() const noexcept { return raw_; }
  // Hands the reference over to the caller.
  LumaphorePixelBuffer* release() noexcept { return std::exchange(raw_, nullptr); }

  std::uint32_t width() const noexcept { return lumaphore_pixel_buffer_width(raw_); }
  std::uint32_t height() const noexcept { return lumaphore_pixel_buffer_height(raw_); }
  std::size_t bytes_per_row() const noexcept { return lumaphore_pixel_buffer_bytes_per_row(raw_); }
  const std::uint8_t* data() const noexcept { return lumaphore_pixel_buffer_base_address(raw_); }
  // Writable memory for the producer, before the picture is handed out.
  std::uint8_t* mutable_data() const noexcept { return const_cast<std::uint8_t*>(data()); }
  // References held right now (tests and diagnostics).
  std::uint32_t use_count() const noexcept;
  // The size of the picture this one was made from: its own size, unless
  // the producer scaled it (a decoded picture converted at the size it is
  // shown at). The producer sets it before handing the picture out.
  std::uint32_t source_width() const noexcept;
  std::uint32_t source_height() const noexcept;
  void set_source_size(std::uint32_t width, std::uint32_t height) const noexcept;

 private:
  explicit PixelBuffer(LumaphorePixelBuffer* raw) noexcept : raw_(raw) {}
  LumaphorePixelBuffer* raw_ = nullptr;
};

// Pictures of one size. A picture whose last reference goes comes back to
// the pool (up to `keep` idle ones) and is handed out again; the pool may be
// destroyed while pictures are out, which then free themselves.
class PixelBufferPool {
 public:
  PixelBufferPool(std::uint32_t width, std::uint32_t height, std::size_t keep = 8);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // An idle picture or a new one; empty when the size is invalid or memory is short.
  PixelBuffer acquire();
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::size_t idle() const;

  struct Core;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<Core> core_;
};

// Pictures handed out and not yet released, in the whole process.
std::int64_t live_pixel_buffers() noexcept;

}  // namespace lumaphore::pixel_buffer
