/*
 * Opens the engine's shared library, resolves its entry points into a table and connects it to the
 * user interface's port registry. init() tries the paths in turn and hands the table to
 * init_with_wire(), which compares interface hashes, sets up message delivery, attaches the
 * runtime table and then starts the engine's initApp call. Failures before that call come back as
 * ready futures holding a load error. A prepared api object can be installed instead, without
 * opening a library.
 */
#include "lumaphore/app/engine/engine_lib.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "lumaphore/app/engine/engine_api_impl.hpp"

namespace lumaphore::app::engine {

namespace {

// Looks up one symbol and keeps the first name that fails in missing, so later failures do not
// overwrite it and from_library() can test once after all lookups.
template <class Fn>
bool bind(void* handle, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

// The cast to unsigned prints the bit pattern, so -1 becomes 0xFFFFFFFF.
std::string hex32(std::int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

Result<EngineLibWire, std::string> EngineLibWire::from_library(void* handle) {
  EngineLibWire w;
  std::string missing;
  bind(handle, "engine_content_hash", w.content_hash, missing);
  bind(handle, "engine_attach_ui_runtime", w.attach_ui_runtime, missing);
  bind(handle, "engine_set_post_object", w.set_post_object, missing);
  bind(handle, "engine_create_shutdown_callback", w.create_shutdown_callback, missing);
  bind(handle, "engine_buffer_new", w.buffer_new, missing);
  bind(handle, "engine_buffer_resize", w.buffer_resize, missing);
  bind(handle, "engine_dispatch_sync", w.dispatch_sync, missing);
  bind(handle, "engine_free_sync_result", w.free_sync_result, missing);
  bind(handle, "engine_dispatch_async", w.dispatch_async, missing);
  if (!missing.empty()) return Err("the engine library does not export " + missing);
  return w;
}

std::vector<std::string> default_engine_library_paths() {
  std::vector<std::string> paths{"liblumaphore_engine.so"};
  char exe[PATH_MAX];
  // readlink() writes no terminating zero; asking for one byte less than the buffer leaves room
  // for it at exe[n].
  const auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    paths.push_back((std::filesystem::path(exe).parent_path() / "liblumaphore_engine.so").string());
  }
  return paths;
}

EngineLib& EngineLib::instance() {
  static auto* lib = new EngineLib();
  return *lib;
}

toolkit::Future<EngineResult<void>> EngineLib::init(toolkit::Scheduler* scheduler,
                                                    std::vector<std::string> library_paths) {
  using F = toolkit::Future<EngineResult<void>>;
  if (initialised())
    return F::ready(Err(EngineError::load("the engine bindings must not be initialised twice")));
  std::string tried;
  void* handle = nullptr;
  for (const auto& path : library_paths) {
    // RTLD_NOW makes unresolved functions fail here, where the next path can still be tried, and
    // not at a later call.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* why = ::dlerror();
    tried += (tried.empty() ? "" : "; ") + path + ": " + (why != nullptr ? why : "unknown reason");
  }
  if (handle == nullptr) return F::ready(Err(EngineError::load("could not open the engine library (" + tried + ")")));
  auto wire = EngineLibWire::from_library(handle);
  if (!wire.ok()) return F::ready(Err(EngineError::load(wire.error())));
  return init_with_wire(wire.value(), scheduler);
}

toolkit::Future<EngineResult<void>> EngineLib::init_with_wire(const EngineLibWire& wire,
                                                              toolkit::Scheduler* scheduler) {
  using F = toolkit::Future<EngineResult<void>>;
  if (initialised())
    return F::ready(Err(EngineError::load("the engine bindings must not be initialised twice")));
  // The hash is compared before any other engine function is called, since a mismatch means that
  // the two sides may disagree on the interface.
  const std::int32_t engine_hash = wire.content_hash();
  if (engine_hash != kUiContentHash) {
    return F::ready(Err(EngineError::load(
        "content hash mismatch: the user interface has " + std::to_string(kUiContentHash) + " (" +
        hex32(kUiContentHash) + "), the engine has " + std::to_string(engine_hash) + " (" + hex32(engine_hash) +
        "); the two sides were built from different interface definitions")));
  }
  auto& ports = PortRegistry::instance();
  if (scheduler != nullptr) {
    // Must be in place before the engine can post, because post() wakes only when the inbox turns
    // from empty to filled. The waker hands drain() to the scheduler instead of running the
    // handlers inside the engine's post call.
    ports.set_waker([scheduler] { scheduler->post([] { PortRegistry::instance().drain(); }); });
  } else {
    // Without a scheduler, messages stay queued until something calls drain().
    ports.set_waker(nullptr);
  }
  auto impl = std::make_shared<EngineApiImpl>(wire, ports);
  wire.set_post_object(&PortRegistry::post_object);
  if (wire.attach_ui_runtime(PortRegistry::runtime_table()) != 0)
    return F::ready(Err(EngineError::load("the engine refused the user interface's runtime table")));
  shutdown_ = wire.create_shutdown_callback();
  api_ = impl;
  return impl->initApp();
}

EngineResult<void> EngineLib::init_with_api(std::shared_ptr<EngineLibApi> api) {
  if (initialised()) return Err(EngineError::load("the engine bindings must not be initialised twice"));
  api_ = std::move(api);
  return {};
}

void EngineLib::shutdown() {
  // exchange() empties shutdown_ first, so a second call does nothing.
  if (auto cb = std::exchange(shutdown_, nullptr)) cb();
}

void EngineLib::reset_for_tests() {
  api_.reset();
  shutdown_ = nullptr;
  PortRegistry::instance().set_waker(nullptr);
}

}  // namespace lumaphore::app::engine
