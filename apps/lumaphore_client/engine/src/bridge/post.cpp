/*
 * Hands finished envelopes to the user interface runtime through one installed function pointer,
 * and gives up their bytes only when that function accepts them. The pointer is atomic, so it can
 * be swapped while other threads post. Once the shutdown callbacks handed out have run, it points
 * to a function that frees whatever it is given. A separate table of named functions, under its
 * own mutex, is refilled on attach and searched by name.
 */
#include "bridge/post.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace lumaphore::engine::bridge {

namespace {

constexpr std::string_view kTarget = "lumaphore_engine::bridge";

std::atomic<LumaphorePostObjectFn> g_post{nullptr};
std::atomic<std::int64_t> g_shutdown_holders{0};

struct RuntimeFunctions {
  std::mutex mutex;
  std::vector<std::pair<std::string, void*>> functions;
};
RuntimeFunctions& runtime_functions() {
  static auto* r = new RuntimeFunctions();
  return *r;
}

void release_external(void* peer) noexcept {
  // peer is the start of a malloc'd envelope; its length is not needed to free it.
  std::free(peer);
}

// After shutdown: every object is taken and released at once.
bool discard_object(std::int64_t, const LumaphoreExternalBytes* object) {
  if (object != nullptr && object->finalizer != nullptr) object->finalizer(object->peer);
  // True makes post_envelope give up its buffer; false would let it free the same bytes a second
  // time.
  return true;
}

void shutdown_callback() noexcept {
  // fetch_sub returns the count before the decrement: with two callbacks handed out, the first
  // call sees 2 and changes nothing, the second sees 1 and installs discard_object.
  if (g_shutdown_holders.fetch_sub(1) <= 1) g_post.store(&discard_object);
}

}  // namespace

bool post_envelope(std::int64_t port, Writer&& envelope) noexcept {
  OwnedBuffer bytes;
  try {
    bytes = std::move(envelope).release();
  } catch (...) {
    return false;
  }
  // Loaded once, so the null check, the call and the warning's wording agree even when another
  // thread swaps the pointer meanwhile.
  const auto post = g_post.load();
  if (post != nullptr) {
    const LumaphoreExternalBytes object{bytes.data(), static_cast<std::int32_t>(bytes.size()), bytes.data(),
                                        &release_external};
    if (post(port, &object)) {
      (void)bytes.hand_over();  // the runtime owns it now
      return true;
    }
  }
  log::warn(kTarget, "envelope for port {} dropped: {}", port,
            post == nullptr ? "no posting function" : "the runtime refused it");
  return false;
}

bool post_action(std::int64_t port, boundary::Action action) noexcept {
  try {
    return post_envelope(port, Writer(action));
  } catch (...) {
    return false;
  }
}

void* runtime_function(const char* name) noexcept {
  auto& r = runtime_functions();
  std::lock_guard lock(r.mutex);
  for (const auto& [n, f] : r.functions)
    if (n == name) return f;
  return nullptr;
}

}  // namespace lumaphore::engine::bridge

using namespace lumaphore::engine::bridge;

extern "C" {

LUMAPHORE_ENGINE_EXPORT int32_t engine_content_hash(void) noexcept { return LUMAPHORE_CONTENT_HASH; }

LUMAPHORE_ENGINE_EXPORT int64_t engine_attach_ui_runtime(const LumaphoreRuntimeTable* table) noexcept {
  if (table == nullptr || table->major != LUMAPHORE_RUNTIME_MAJOR) return -1;
  try {
    auto& r = runtime_functions();
    std::lock_guard lock(r.mutex);
    // Each attach replaces the whole table, so a name only the earlier one had is no longer found;
    // of duplicate names, the first is returned.
    r.functions.clear();
    for (int32_t i = 0; i < table->count && table->functions != nullptr; ++i) {
      const auto& f = table->functions[i];
      if (f.name != nullptr) r.functions.emplace_back(f.name, f.function);
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

LUMAPHORE_ENGINE_EXPORT void engine_set_post_object(LumaphorePostObjectFn post) noexcept { g_post.store(post); }

LUMAPHORE_ENGINE_EXPORT LumaphoreShutdownCallback engine_create_shutdown_callback(void) noexcept {
  g_shutdown_holders.fetch_add(1);
  return &shutdown_callback;
}

}  // extern "C"
