#pragma once

// The set-up of the suites that drive the real liblumaphore_engine.so
// through dlopen and its C exports, the way the user interface drives it,
// with the recording runtime standing in for the user interface's runtime.
// The including target defines LUMAPHORE_ENGINE_LIBRARY (the library's path).

#include <gtest/gtest.h>

#include <cstdint>

#include "engine_calls.hpp"
#include "lumaphore/engine/boundary.h"
#include "recording_runtime.hpp"

namespace lumaphore::engine::testing {

class LoadedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = open_engine_library(LUMAPHORE_ENGINE_LIBRARY);
    ASSERT_NE(handle_, nullptr);
    engine_ = EngineExports::from_library(handle_);
    rt_.reset();
    ASSERT_EQ(engine_.attach_ui_runtime(rt_.table()), 0);
    engine_.set_post_object(&RecordingRuntime::post_object);
  }

  // The one envelope of an async call on a fresh port.
  Bytes answer_of(std::int32_t id, const Args& args = {}) {
    const auto port = rt_.open_port();
    call_async(engine_, id, port, args.bytes());
    auto got = rt_.wait_next(port);
    EXPECT_TRUE(got.has_value()) << "no answer to " << id;
    return got.value_or(Bytes{});
  }

  void* handle_ = nullptr;
  EngineExports engine_;
  RecordingRuntime& rt_ = RecordingRuntime::instance();
};

}  // namespace lumaphore::engine::testing
