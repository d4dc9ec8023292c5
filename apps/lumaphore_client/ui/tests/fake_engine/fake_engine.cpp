// A small engine library for the binding tests: the engine's C boundary
// with the content hash it was built with (FAKE_ENGINE_HASH). init_app is
// answered with success; every other async call with the error "fake engine";
// sync calls with a panic. fake_engine_dispatches and fake_engine_init_app_calls
// tell the tests what reached it.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lumaphore/engine/boundary.h"

namespace {

// Stands in for the engine behind its C boundary, with canned answers and two counters. The UI
// side stores its post function through engine_set_post_object; an asynchronous dispatch then
// builds an envelope and sends it to the caller's port through that function, while a synchronous
// one returns its envelope as a buffer. Buffers come from the C heap on both paths, so one kind of
// free fits them all. The state is global and atomic, and the counters are not reset.
std::atomic<LumaphorePostObjectFn> g_post{nullptr};
std::atomic<int> g_dispatches{0};
std::atomic<int> g_init_app_calls{0};

// Handed out with a posted message so that its receiver can give the block back to this library's
// heap.
void release(void* peer) { std::free(peer); }

// Builds the action byte, followed by a 4-byte length and the text if there is one. "fake engine"
// has 11 characters, so its message takes 1 + 4 + 11 = 16 bytes; a null text gives one byte.
void post(std::int64_t port, std::uint8_t action, const char* text) {
  const std::size_t text_len = text != nullptr ? std::strlen(text) : 0;
  const std::size_t len = 1 + (text != nullptr ? 4 + text_len : 0);
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(len));
  bytes[0] = action;
  if (text != nullptr) {
    const auto n = static_cast<std::int32_t>(text_len);
    std::memcpy(bytes + 1, &n, 4);
    std::memcpy(bytes + 5, text, text_len);
  }
  const LumaphoreExternalBytes object{bytes, static_cast<std::int32_t>(len), bytes, &release};
  const auto fn = g_post.load();
  // A message that was accepted is freed by its receiver through release. Without a post function,
  // or when it refuses, the block still belongs to this function.
  if (fn == nullptr || !fn(port, &object)) std::free(bytes);
}

LumaphoreBuffer make(std::int32_t len) {
  // Asks for at least one byte, so that a length of zero also gets a block of its own; the length
  // reported stays as requested.
  auto* p = static_cast<std::uint8_t*>(std::calloc(len > 0 ? static_cast<std::size_t>(len) : 1, 1));
  return {p, len};
}

}  // namespace

extern "C" {

LUMAPHORE_ENGINE_EXPORT int32_t engine_content_hash(void) noexcept { return FAKE_ENGINE_HASH; }
LUMAPHORE_ENGINE_EXPORT int64_t engine_attach_ui_runtime(const LumaphoreRuntimeTable* table) noexcept {
  return table != nullptr && table->major == LUMAPHORE_RUNTIME_MAJOR ? 0 : -1;
}
LUMAPHORE_ENGINE_EXPORT void engine_set_post_object(LumaphorePostObjectFn fn) noexcept { g_post.store(fn); }
// After this, post finds no function and frees its message instead of calling into a UI that has
// gone.
static void shutdown_now() { g_post.store(nullptr); }
LUMAPHORE_ENGINE_EXPORT LumaphoreShutdownCallback engine_create_shutdown_callback(void) noexcept {
  return &shutdown_now;
}
LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_buffer_new(int32_t len) noexcept { return make(len); }
LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len) noexcept {
  auto b = make(new_len);
  // Copies the shorter of the two lengths: from 8 to 4 bytes it takes 4, from 4 to 8 it takes 4
  // and leaves the rest zero. The old block is freed below, so callers must go on with the
  // returned pointer.
  if (ptr != nullptr) std::memcpy(b.ptr, ptr, static_cast<std::size_t>(old_len < new_len ? old_len : new_len));
  std::free(ptr);
  return b;
}
LUMAPHORE_ENGINE_EXPORT void engine_buffer_free(uint8_t* ptr, int32_t) noexcept { std::free(ptr); }
LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_dispatch_sync(int32_t, uint8_t* ptr, int32_t, int32_t) noexcept {
  // The dispatch owns the argument buffer and frees it unread; callers must not touch it
  // afterwards.
  std::free(ptr);
  g_dispatches.fetch_add(1);
  static const char kText[] = "fake engine";
  // sizeof counts the closing zero of the literal, which is not sent, hence the minus one.
  auto b = make(1 + 4 + static_cast<std::int32_t>(sizeof kText - 1));
  b.ptr[0] = LUMAPHORE_ACTION_PANIC;
  const std::int32_t n = sizeof kText - 1;
  std::memcpy(b.ptr + 1, &n, 4);
  std::memcpy(b.ptr + 5, kText, sizeof kText - 1);
  return b;
}
LUMAPHORE_ENGINE_EXPORT void engine_free_sync_result(uint8_t* ptr, int32_t) noexcept { std::free(ptr); }
LUMAPHORE_ENGINE_EXPORT void engine_dispatch_async(int32_t id, int64_t port, uint8_t* ptr, int32_t, int32_t) noexcept {
  std::free(ptr);
  // Counts init_app as well, so after a start alone both counters stand at 1.
  g_dispatches.fetch_add(1);
  if (id == LUMAPHORE_FN_init_app) {
    g_init_app_calls.fetch_add(1);
    // Posts before the dispatch returns, on the caller's thread; the receiver must cope with an
    // answer that early.
    post(port, LUMAPHORE_ACTION_SUCCESS, nullptr);
  } else {
    post(port, LUMAPHORE_ACTION_ERROR, "fake engine");
  }
}

LUMAPHORE_ENGINE_EXPORT int fake_engine_dispatches(void) noexcept { return g_dispatches.load(); }
LUMAPHORE_ENGINE_EXPORT int fake_engine_init_app_calls(void) noexcept { return g_init_app_calls.load(); }

}  // extern "C"
