#pragma once

// EngineLibWire: the engine's C exports as the bindings call them, bound
// from an opened library (or filled by tests with a fake table).

#include <string>

#include "lumaphore/base/result.hpp"
#include "lumaphore/engine/boundary.h"

namespace lumaphore::app::engine {

struct EngineLibWire {
  LumaphoreContentHashFn content_hash = nullptr;
  LumaphoreAttachRuntimeFn attach_ui_runtime = nullptr;
  LumaphoreSetPostObjectFn set_post_object = nullptr;
  LumaphoreCreateShutdownCallbackFn create_shutdown_callback = nullptr;
  LumaphoreBufferNewFn buffer_new = nullptr;
  LumaphoreBufferResizeFn buffer_resize = nullptr;
  LumaphoreDispatchSyncFn dispatch_sync = nullptr;
  LumaphoreFreeSyncResultFn free_sync_result = nullptr;
  LumaphoreDispatchAsyncFn dispatch_async = nullptr;

  // Binds every export from a dlopen handle; the error names a missing one.
  static Result<EngineLibWire, std::string> from_library(void* handle);
};

}  // namespace lumaphore::app::engine
