#pragma once

// Test helpers that stand where the user interface's bindings stand:
// the engine's C exports as function pointers (linked or looked up in a
// dlopen'ed library), argument buffers written by the wire rules, and a
// reader for answer envelopes.

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::testing {

struct EngineExports {
  LumaphoreContentHashFn content_hash = nullptr;
  LumaphoreAttachRuntimeFn attach_ui_runtime = nullptr;
  LumaphoreSetPostObjectFn set_post_object = nullptr;
  LumaphoreCreateShutdownCallbackFn create_shutdown_callback = nullptr;
  LumaphoreBufferNewFn buffer_new = nullptr;
  LumaphoreBufferResizeFn buffer_resize = nullptr;
  LumaphoreBufferFreeFn buffer_free = nullptr;
  LumaphoreDispatchSyncFn dispatch_sync = nullptr;
  LumaphoreFreeSyncResultFn free_sync_result = nullptr;
  LumaphoreDispatchAsyncFn dispatch_async = nullptr;

  // Looks every export up in a dlopen handle; throws naming a missing one.
  static EngineExports from_library(void* handle);
};

// dlopen of the engine library at `path`, once per process (every caller
// passes the same path); null, with the reason on standard error, when it
// cannot be opened.
void* open_engine_library(const char* path);

// The exports of the engine linked into this executable.
#define LUMAPHORE_LINKED_ENGINE_EXPORTS()                                                                   \
  ::lumaphore::engine::testing::EngineExports {                                                             \
    &engine_content_hash, &engine_attach_ui_runtime, &engine_set_post_object,                               \
        &engine_create_shutdown_callback, &engine_buffer_new, &engine_buffer_resize, &engine_buffer_free,   \
        &engine_dispatch_sync, &engine_free_sync_result, &engine_dispatch_async                             \
  }

// Argument bytes by the wire rules.
class Args {
 public:
  Args& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Args& boolean(bool v) { return u8(v ? 1 : 0); }
  Args& u16(std::uint16_t v) { return raw(&v, 2); }
  Args& u32(std::uint32_t v) { return raw(&v, 4); }
  Args& i32(std::int32_t v) { return raw(&v, 4); }
  Args& f64(double v) { return raw(&v, 8); }
  Args& text(std::string_view v) {
    i32(static_cast<std::int32_t>(v.size()));
    return raw(v.data(), v.size());
  }
  Args& opt_text(std::optional<std::string_view> v) {
    if (!v) return u8(0);
    u8(1);
    return text(*v);
  }
  Args& raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads an answer: the action byte, then values.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint8_t action() {
    pos_ = 0;
    return u8();
  }
  std::uint8_t u8() { return *take(1); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::int32_t i32() { return fixed<std::int32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  std::int64_t i64() { return fixed<std::int64_t>(); }
  double f64() { return fixed<double>(); }
  std::string text() {
    const auto n = i32();
    const auto* p = take(n > 0 ? static_cast<std::size_t>(n) : 0);
    return std::string(reinterpret_cast<const char*>(p), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  bool at_end() const { return pos_ == bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  template <class T>
  T fixed() {
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  const std::uint8_t* take(std::size_t n) {
    if (n > bytes_.size() - pos_) throw std::out_of_range("envelope ended early");
    const auto* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Copies `args` into a new engine buffer: (address, buffer length, data length).
struct ArgBuffer {
  std::uint8_t* ptr;
  std::int32_t buffer_len;
  std::int32_t data_len;
};
ArgBuffer make_arg_buffer(const EngineExports& engine, const std::vector<std::uint8_t>& args);

// A sync call: the envelope's bytes (the result is freed).
std::vector<std::uint8_t> call_sync(const EngineExports& engine, std::int32_t id,
                                    const std::vector<std::uint8_t>& args = {});
// An async or pool call answered on `port`.
void call_async(const EngineExports& engine, std::int32_t id, std::int64_t port,
                const std::vector<std::uint8_t>& args = {});

std::vector<std::uint8_t> hex_bytes(std::string_view hex);
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace lumaphore::engine::testing
