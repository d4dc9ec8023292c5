#pragma once

// Byte buffers in engine memory: argument buffers, synchronous results and
// posted envelopes. A buffer of length 0 has a non-null address and owns no
// allocation.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::bridge {

// The non-null address of every empty buffer.
std::uint8_t* empty_buffer_address() noexcept;

// Allocation of `len` zero bytes; panics when memory runs out.
std::uint8_t* allocate_zeroed(std::size_t len);
// Grows (zero-filling) or shrinks; returns the possibly moved address.
std::uint8_t* reallocate(std::uint8_t* ptr, std::size_t old_len, std::size_t new_len);
void release(std::uint8_t* ptr, std::size_t len) noexcept;

// Owns one buffer until released or handed over.
class OwnedBuffer {
 public:
  OwnedBuffer() noexcept : ptr_(empty_buffer_address()) {}
  OwnedBuffer(std::uint8_t* ptr, std::size_t len) noexcept : ptr_(ptr), len_(len) {}
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  OwnedBuffer(OwnedBuffer&& o) noexcept : ptr_(std::exchange(o.ptr_, empty_buffer_address())), len_(std::exchange(o.len_, 0)) {}
  OwnedBuffer& operator=(OwnedBuffer&& o) noexcept {
    if (this != &o) {
      release(ptr_, len_);
      ptr_ = std::exchange(o.ptr_, empty_buffer_address());
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  ~OwnedBuffer() { release(ptr_, len_); }

  std::uint8_t* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  void resize(std::size_t new_len) {
    ptr_ = reallocate(ptr_, len_, new_len);
    len_ = new_len;
  }
  // Gives up ownership.
  LumaphoreBuffer hand_over() noexcept {
    LumaphoreBuffer out{std::exchange(ptr_, empty_buffer_address()), static_cast<std::int32_t>(std::exchange(len_, 0))};
    return out;
  }

 private:
  std::uint8_t* ptr_;
  std::size_t len_ = 0;
};

}  // namespace lumaphore::engine::bridge
