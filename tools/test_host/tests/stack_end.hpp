#pragma once

// Ends the WebRTC stack after the last test of an end-to-end program, so the
// program ends the same way every run: no teardown, streaming or ICE thread
// is still running or exiting when the leak check at exit stops the process.

#include <chrono>

#include <gtest/gtest.h>

#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::e2e {

class StackEnd final : public ::testing::Environment {
 public:
  // Far above what any load makes the last teardowns take (over 2 s each on
  // a loaded machine under the sanitizers): only a thread that never ends
  // runs into it.
  static constexpr std::chrono::milliseconds kLimit{30000};

  void TearDown() override {
    auto ended = webrtc::shutdown_stack(kLimit);
    EXPECT_TRUE(ended.ok()) << ended.error();
  }
};

inline ::testing::Environment* const stack_end = ::testing::AddGlobalTestEnvironment(new StackEnd);

}  // namespace lumaphore::e2e
