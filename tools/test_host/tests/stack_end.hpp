#pragma once

// Ends the WebRTC stack after the last test of an end-to-end program, so the
// program ends the same way every run: no teardown, streaming or ICE thread
// is still running or exiting when the leak check at exit stops the process.

#include <gtest/gtest.h>

#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::e2e {

class StackEnd final : public ::testing::Environment {
 public:
  void TearDown() override {
    auto ended = webrtc::shutdown_stack();
    EXPECT_TRUE(ended.ok()) << ended.error();
  }
};

inline ::testing::Environment* const stack_end = ::testing::AddGlobalTestEnvironment(new StackEnd);

}  // namespace lumaphore::e2e
