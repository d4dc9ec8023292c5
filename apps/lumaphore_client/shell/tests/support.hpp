#pragma once

// Calls on a channel of a messenger driven by a fake scheduler.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/fake_scheduler.hpp"

namespace lumaphore::shell::testing {

struct Channels {
  toolkit::FakeScheduler scheduler;
  toolkit::Messenger messenger{scheduler};

  toolkit::Future<toolkit::MethodResponse> send(const std::string& channel, std::string method,
                                                toolkit::Value arguments = {}) {
    return toolkit::MethodChannel(messenger, channel).invoke(std::move(method), std::move(arguments));
  }
  // Sends and runs the loop until the answer is there.
  toolkit::MethodResponse call(const std::string& channel, std::string method, toolkit::Value arguments = {}) {
    auto answer = send(channel, std::move(method), std::move(arguments));
    scheduler.run_microtasks();
    EXPECT_TRUE(answer.is_ready());
    if (!answer.is_ready()) return Err(toolkit::MethodError{"no answer", std::nullopt, {}});
    return answer.value();
  }
};

inline toolkit::Value map(std::initializer_list<std::pair<toolkit::Value, toolkit::Value>> entries) {
  return toolkit::Value(toolkit::ValueMap(entries));
}

}  // namespace lumaphore::shell::testing
