// Start-up of the bindings against small engine libraries built by the tests.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "lumaphore/app/engine/engine_lib.hpp"

namespace lumaphore::app::engine {
namespace {

// Checks how EngineLib finds, verifies and starts an engine library, using real shared objects
// with known behaviour. Each test gives init a list of paths and looks at the future it returns: a
// failure to load or verify is there at once, while a successful start completes when PortRegistry
// is drained. This helper reads a call counter from inside the loaded library, and gives -1 if the
// library or the symbol isn't there.
int fake_counter(const char* library, const char* name) {
  // RTLD_NOLOAD yields a handle just for a library already in the process, so the counter belongs
  // to the instance EngineLib loaded and not to a fresh copy.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return -1;
  auto fn = reinterpret_cast<int (*)()>(::dlsym(handle, name));
  const int v = fn != nullptr ? fn() : -1;
  ::dlclose(handle);
  return v;
}

TEST(EngineLibrary, MissingLibraryNamesEveryPathTried) {
  EngineLib lib;
  auto r = lib.init(nullptr, {"/nonexistent/liblumaphore_engine.so", "liblumaphore_engine_absent.so"});
  ASSERT_TRUE(r.is_ready());
  const auto& message = r.value().error().message;
  EXPECT_NE(message.find("/nonexistent/liblumaphore_engine.so"), std::string::npos) << message;
  EXPECT_NE(message.find("liblumaphore_engine_absent.so"), std::string::npos) << message;
  EXPECT_FALSE(lib.initialised());
}

TEST(EngineLibrary, WrongContentHashNamesBothNumbersAndNeverCallsInitApp) {
  EngineLib lib;
  auto r = lib.init(nullptr, {FAKE_ENGINE_BAD_HASH});
  ASSERT_TRUE(r.is_ready());
  const auto& message = r.value().error().message;
  EXPECT_NE(message.find("2128643580"), std::string::npos) << message;
  EXPECT_NE(message.find("12345"), std::string::npos) << message;
  EXPECT_FALSE(lib.initialised());
  // Zero also shows that the library is still loaded, as the helper would otherwise give -1.
  EXPECT_EQ(fake_counter(FAKE_ENGINE_BAD_HASH, "fake_engine_init_app_calls"), 0);
  EXPECT_EQ(fake_counter(FAKE_ENGINE_BAD_HASH, "fake_engine_dispatches"), 0);
}

TEST(EngineLibrary, MatchingEngineStartsOnceAndASecondInitFails) {
  EngineLib lib;
  auto r = lib.init(nullptr, {"/nonexistent/first.so", FAKE_ENGINE_GOOD});
  EXPECT_FALSE(r.is_ready()) << "waits for init_app";
  // The fake posts its answer during init, but the future completes when the queued messages are
  // delivered here.
  PortRegistry::instance().drain();
  ASSERT_TRUE(r.is_ready());
  EXPECT_TRUE(r.value().ok()) << to_string(r.value().error());
  EXPECT_EQ(fake_counter(FAKE_ENGINE_GOOD, "fake_engine_init_app_calls"), 1);
  auto* api = lib.api();
  ASSERT_NE(api, nullptr);

  auto again = lib.init(nullptr, {FAKE_ENGINE_GOOD});
  ASSERT_TRUE(again.is_ready());
  EXPECT_FALSE(again.value().ok());
  // The refused second init must leave the running engine untouched: same API object, and still
  // one init_app call.
  EXPECT_EQ(lib.api(), api);
  EXPECT_EQ(fake_counter(FAKE_ENGINE_GOOD, "fake_engine_init_app_calls"), 1);

  // The fake engine answers every other async call with its error text.
  auto devices = api->listDevices({});
  PortRegistry::instance().drain();
  ASSERT_TRUE(devices.is_ready());
  EXPECT_EQ(devices.value().error(), EngineError::engine_text("fake engine"));
  lib.shutdown();
}

}  // namespace
}  // namespace lumaphore::app::engine
