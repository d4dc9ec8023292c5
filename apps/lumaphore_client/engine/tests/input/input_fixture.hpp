#pragma once

// The common set-up of the input suites: a recording user-interface
// runtime, a scripted keyboard capture, a manual clock for the toggle
// debounce and the events waiting for a session, and an empty session slot
// and caches.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_calls.hpp"
#include "fake_control_link.hpp"
#include "input/capture_bridge.hpp"
#include "input/sends.hpp"
#include "input/session_slot.hpp"
#include "lumaphore/input/clock.hpp"
#include "recording_runtime.hpp"
#include "scripted_capture.hpp"

namespace lumaphore::engine::input::testing {

using engine::testing::Bytes;
using engine::testing::EnvelopeReader;
using engine::testing::RecordingRuntime;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.reset();
    engine_set_post_object(&RecordingRuntime::post_object);
    set_capture_system(&capture_);
    (void)session_slot().take();
    reset_input_caches_for_tests();
    set_sends_clock(&clock_);
  }
  void TearDown() override {
    capture_bridge().stop();
    (void)session_slot().take();
    set_capture_system(nullptr);
    set_sends_clock(nullptr);
    rt_.collect_all();
  }

  // A connected fake in the slot.
  std::shared_ptr<FakeControlLink> connect_fake() {
    auto fake = std::make_shared<FakeControlLink>();
    session_slot().store(fake);
    return fake;
  }

  // The texts of a text stream's items queued on `port` (action 0 each).
  std::vector<std::string> texts_on(std::int64_t port) {
    std::vector<std::string> out;
    for (auto& bytes : rt_.take_all(port)) {
      EnvelopeReader r(bytes);
      if (r.action() != 0) {
        out.push_back("<action " + std::to_string(bytes.empty() ? -1 : bytes[0]) + ">");
        continue;
      }
      out.push_back(r.text());
    }
    return out;
  }

  RecordingRuntime& rt_ = RecordingRuntime::instance();
  ScriptedCaptureSystem capture_;
  lumaphore::input::ManualClock clock_;
};

inline protocol::InputEvent scan_event(std::uint16_t scan, protocol::KeyDirection direction, std::uint8_t modifiers = 0) {
  return protocol::InputEvent{protocol::ScanCodeEvent{scan, direction, modifiers, 0}};
}

// The events with their timestamps zeroed, for comparison.
inline std::vector<protocol::InputEvent> without_timestamps(std::vector<protocol::InputEvent> events) {
  for (auto& e : events) {
    if (auto* k = e.get_if<protocol::ScanCodeEvent>()) k->timestamp_us = 0;
    if (auto* m = e.get_if<protocol::MouseEvent>()) m->timestamp_us = 0;
  }
  return events;
}

}  // namespace lumaphore::engine::input::testing
