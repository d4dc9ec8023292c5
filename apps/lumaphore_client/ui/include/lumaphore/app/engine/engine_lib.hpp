#pragma once

// EngineLib: the bindings object of the process. Empty until init()
// completes; afterwards it holds the opened engine library, its C bindings
// and the API every bound function calls. Nothing closes the library.
//
//   auto done = co_await EngineLib::instance().init(&scheduler);
//   if (!done.ok()) ... start-up failed: to_string(done.error()) ...
//
// Start: open the engine (the executable links it, so the open finds the
// loaded copy), compare its content hash with ours, hand it our runtime's
// posting function and native-function table, take a shutdown callback,
// mark the bindings initialised, then run init_app and wait for it.

#include <memory>
#include <string>
#include <vector>

#include "lumaphore/app/engine/bridge_generated.hpp"
#include "lumaphore/app/engine/ports.hpp"
#include "lumaphore/app/engine/wire.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

namespace lumaphore::app::engine {

inline constexpr std::int32_t kUiContentHash = LUMAPHORE_CONTENT_HASH;

// Where the engine library is looked for, in order: its soname (the copy the
// executable already loaded), then beside the executable.
std::vector<std::string> default_engine_library_paths();

class EngineLib {
 public:
  // The process's bindings.
  static EngineLib& instance();

  EngineLib() = default;
  EngineLib(const EngineLib&) = delete;
  EngineLib& operator=(const EngineLib&) = delete;

  // Opens the engine from the first path that loads and starts the
  // bindings. Replies are delivered on `scheduler`'s event loop (null: the
  // caller delivers them with PortRegistry::drain()).
  toolkit::Future<EngineResult<void>> init(toolkit::Scheduler* scheduler,
                                           std::vector<std::string> library_paths = default_engine_library_paths());
  // The same from an already bound C table (tests, fake engines). Without
  // a scheduler, the caller delivers replies with PortRegistry::drain().
  toolkit::Future<EngineResult<void>> init_with_wire(const EngineLibWire& wire, toolkit::Scheduler* scheduler);
  // Screen tests: the bindings answer through `api` (a FakeEngineApi).
  // Fails like init when already initialised.
  EngineResult<void> init_with_api(std::shared_ptr<EngineLibApi> api);

  bool initialised() const { return api_ != nullptr; }
  // The API of the initialised bindings, or null before init completed.
  EngineLibApi* api() const { return api_.get(); }

  // Calls the engine's shutdown callback once (when the runtime goes away):
  // later posts of the engine are discarded.
  void shutdown();

  // Test support: forget the process's bindings (the engine is not told).
  void reset_for_tests();

 private:
  std::shared_ptr<EngineLibApi> api_;
  LumaphoreShutdownCallback shutdown_ = nullptr;
};

// Answers of the bound functions before init completed.
template <class T>
EngineResult<T> not_initialised_sync() {
  return Err(EngineError::not_initialised());
}
template <class T>
toolkit::Future<EngineResult<T>> not_initialised_async() {
  return toolkit::Future<EngineResult<T>>::ready(EngineResult<T>(Err(EngineError::not_initialised())));
}
template <class T>
toolkit::Stream<T> not_initialised_stream() {
  toolkit::StreamController<T> controller;
  controller.add_error(to_string(EngineError::not_initialised()));
  return controller.stream();
}

}  // namespace lumaphore::app::engine
