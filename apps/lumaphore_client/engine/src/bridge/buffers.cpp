/*
 * Zero-filled byte buffers from the C heap, offered to the engine as functions that panic when
 * memory runs out and across the C boundary as exports that catch every exception. Length 0 stands
 * for one shared static address, which must never reach free() or realloc(). The length decides
 * whether a buffer is treated as allocated, so callers must pass back the length they were given.
 */
#include "bridge/buffers.hpp"

#include <cstdlib>
#include <cstring>

#include "core/panic.hpp"

namespace lumaphore::engine::bridge {

namespace {
alignas(16) std::uint8_t g_empty[1];
}

std::uint8_t* empty_buffer_address() noexcept { return g_empty; }

std::uint8_t* allocate_zeroed(std::size_t len) {
  if (len == 0) return empty_buffer_address();
  auto* p = static_cast<std::uint8_t*>(std::calloc(len, 1));
  if (p == nullptr) panic("out of memory allocating " + std::to_string(len) + " bytes");
  return p;
}

std::uint8_t* reallocate(std::uint8_t* ptr, std::size_t old_len, std::size_t new_len) {
  // With an old length of 0, `ptr` owns nothing and may be the static address, which realloc()
  // must not see.
  if (old_len == 0) return allocate_zeroed(new_len);
  if (new_len == 0) {
    release(ptr, old_len);
    return empty_buffer_address();
  }
  auto* p = static_cast<std::uint8_t*>(std::realloc(ptr, new_len));
  if (p == nullptr) panic("out of memory resizing to " + std::to_string(new_len) + " bytes");
  // realloc() leaves the added tail undefined: growing from 4 to 10 clears the 6 bytes from offset
  // 4.
  if (new_len > old_len) std::memset(p + old_len, 0, new_len - old_len);
  return p;
}

void release(std::uint8_t* ptr, std::size_t len) noexcept {
  if (len == 0 || ptr == nullptr || ptr == empty_buffer_address()) return;
  std::free(ptr);
}

}  // namespace lumaphore::engine::bridge

extern "C" {

LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_buffer_new(int32_t len) noexcept {
  try {
    const auto n = len > 0 ? static_cast<std::size_t>(len) : 0;
    return LumaphoreBuffer{lumaphore::engine::bridge::allocate_zeroed(n), static_cast<int32_t>(n)};
  } catch (...) {
    // The null address marks failure, since an empty buffer has a non-null one.
    return LumaphoreBuffer{nullptr, 0};
  }
}

LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len) noexcept {
  try {
    const auto o = old_len > 0 ? static_cast<std::size_t>(old_len) : 0;
    const auto n = new_len > 0 ? static_cast<std::size_t>(new_len) : 0;
    return LumaphoreBuffer{lumaphore::engine::bridge::reallocate(ptr, o, n), static_cast<int32_t>(n)};
  } catch (...) {
    return LumaphoreBuffer{nullptr, 0};
  }
}

LUMAPHORE_ENGINE_EXPORT void engine_buffer_free(uint8_t* ptr, int32_t len) noexcept {
  if (len > 0) lumaphore::engine::bridge::release(ptr, static_cast<std::size_t>(len));
}

LUMAPHORE_ENGINE_EXPORT void engine_free_sync_result(uint8_t* ptr, int32_t len) noexcept {
  if (len > 0) lumaphore::engine::bridge::release(ptr, static_cast<std::size_t>(len));
}

}  // extern "C"
