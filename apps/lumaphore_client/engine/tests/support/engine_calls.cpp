/*
 * Lets tests call the engine across its C boundary: the library is opened, its exports are
 * resolved into a table of function pointers, and calls go through that table. Both call helpers
 * copy the arguments into a buffer from the engine before dispatching; only the sync one returns
 * the answer itself. The hex helpers convert between bytes and readable text.
 */
#include "engine_calls.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace lumaphore::engine::testing {

namespace {
template <class F>
void bind(void* handle, const char* name, F& out) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) throw std::runtime_error(std::string("engine export missing: ") + name);
  out = reinterpret_cast<F>(sym);
}
}  // namespace

void* open_engine_library(const char* path) {
  // The initialiser runs on the first call only, so a failed open is remembered too: later calls
  // return the same null and ignore their path.
  static void* handle = [path] {
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return h;
  }();
  return handle;
}

// Check the handle first, as LoadedEngineTest does: glibc takes a null handle as RTLD_DEFAULT and
// would search the global scope instead.
EngineExports EngineExports::from_library(void* handle) {
  EngineExports e;
  bind(handle, "engine_content_hash", e.content_hash);
  bind(handle, "engine_attach_ui_runtime", e.attach_ui_runtime);
  bind(handle, "engine_set_post_object", e.set_post_object);
  bind(handle, "engine_create_shutdown_callback", e.create_shutdown_callback);
  bind(handle, "engine_buffer_new", e.buffer_new);
  bind(handle, "engine_buffer_resize", e.buffer_resize);
  bind(handle, "engine_buffer_free", e.buffer_free);
  bind(handle, "engine_dispatch_sync", e.dispatch_sync);
  bind(handle, "engine_free_sync_result", e.free_sync_result);
  bind(handle, "engine_dispatch_async", e.dispatch_async);
  return e;
}

ArgBuffer make_arg_buffer(const EngineExports& engine, const std::vector<std::uint8_t>& args) {
  auto buf = engine.buffer_new(static_cast<std::int32_t>(args.size()));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!args.empty()) std::memcpy(buf.ptr, args.data(), args.size());
  return ArgBuffer{buf.ptr, buf.len, static_cast<std::int32_t>(args.size())};
}

std::vector<std::uint8_t> call_sync(const EngineExports& engine, std::int32_t id,
                                    const std::vector<std::uint8_t>& args) {
  const auto a = make_arg_buffer(engine, args);
  const auto result = engine.dispatch_sync(id, a.ptr, a.buffer_len, a.data_len);
  // Copied before the release below, after which result.ptr must not be read.
  std::vector<std::uint8_t> out(result.ptr, result.ptr + result.len);
  engine.free_sync_result(result.ptr, result.len);
  return out;
}

void call_async(const EngineExports& engine, std::int32_t id, std::int64_t port,
                const std::vector<std::uint8_t>& args) {
  const auto a = make_arg_buffer(engine, args);
  engine.dispatch_async(id, port, a.ptr, a.buffer_len, a.data_len);
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // First digit of a pair, or -1 between pairs. For "4f", 4 is kept, then 4 << 4 | 15 gives 0x4f;
  // separators leave it alone, so "4 f" reads the same.
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ' || c == '_' || c == '\n' || c == '\t') {
      continue;
    } else {
      throw std::invalid_argument(std::string("not a hex digit: ") + c);
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace lumaphore::engine::testing
