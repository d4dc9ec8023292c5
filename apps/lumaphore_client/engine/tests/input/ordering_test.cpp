// Input sends dispatched through the engine's C boundary reach the control
// session in dispatch order, while each call answers on its own.

#include <gtest/gtest.h>

#include "input_fixture.hpp"
#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::input::testing {
namespace {

using engine::testing::Args;
using engine::testing::call_async;
using protocol::KeyDirection;
using std::chrono::milliseconds;

// Dispatches input calls through the engine's exported C functions and compares the order in which
// the fake session records events with the order of dispatch. Each call gets its own port and is
// not waited for, so many calls are under way at once. The tests first wait until the fake has
// seen the expected number of events, then read the answers from the ports. The first byte of an
// answer is 0 for success and 1 for an error.
class OrderingTest : public InputTest {
 protected:
  // Returns without waiting for the answer; the caller keeps the port to read it later. The
  // arguments must be written in the order and widths the called function reads.
  std::int64_t dispatch(std::int32_t id, const Args& args) {
    const auto port = rt_.open_port();
    call_async(engine_, id, port, args.bytes());
    return port;
  }
  std::int64_t key(std::uint32_t usage, bool down) {
    return dispatch(LUMAPHORE_FN_send_key_event, Args().u32(usage).boolean(down).u32(0));
  }
  // A timeout or an empty envelope becomes 0xFF, which matches neither 0 nor 1, so a missing
  // answer fails the comparison instead of being read out of bounds.
  std::uint8_t action_on(std::int64_t port, milliseconds timeout = milliseconds(10000)) {
    auto envelope = rt_.wait_next(port, timeout);
    return envelope && !envelope->empty() ? (*envelope)[0] : 0xFF;
  }

  engine::testing::EngineExports engine_ = LUMAPHORE_LINKED_ENGINE_EXPORTS();
};

TEST_F(OrderingTest, PressesAndReleasesDispatchedBackToBackAlternateStrictly) {
  auto fake = connect_fake();
  std::vector<std::int64_t> ports;
  std::vector<std::int64_t> refused;
  for (int i = 0; i < 1000; ++i) {
    ports.push_back(key(0x00070004, true));
    // Happens for i = 0, 97, ... 970, eleven times in all, and sits between a press and its
    // release, where a failing call could most easily upset the order.
    if (i % 97 == 0) refused.push_back(key(0x00070046, true));  // fails on its argument, sends nothing
    ports.push_back(key(0x00070004, false));
  }
  // 1000 pairs make 2000 events; the refused calls add none.
  ASSERT_TRUE(fake->wait_events(2000));
  for (auto port : ports) ASSERT_EQ(action_on(port), 0) << "every call answers success";
  for (auto port : refused) ASSERT_EQ(action_on(port), 1);
  const auto events = fake->events();
  ASSERT_EQ(events.size(), 2000u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* k = events[i].get_if<protocol::ScanCodeEvent>();
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->direction, i % 2 == 0 ? KeyDirection::Down : KeyDirection::Up) << "event " << i;
  }
}

TEST_F(OrderingTest, AnInputMethodAnswerHoldsUpNoLaterEvent) {
  auto fake = connect_fake();
  // The fake records the command but keeps its answer back until release_held().
  fake->script<protocol::ImeCommand>(FakeControlLink::Script::held(ImeStateEvent{protocol::ImeLayout::Korean, 1}));
  const auto ime = dispatch(LUMAPHORE_FN_send_ime_command, Args().text("set:korean"));
  const auto press = key(0x00070005, true);
  const auto move = dispatch(LUMAPHORE_FN_send_mouse_event,
                             Args().text("move").f64(0.25).f64(0.75).text("left").i32(0).i32(0));
  const auto release = key(0x00070005, false);
  // All four events arrive while the first call is still unanswered, so sending must not wait for
  // an earlier answer.
  ASSERT_TRUE(fake->wait_events(4));
  EXPECT_EQ(action_on(press), 0);
  EXPECT_EQ(action_on(move), 0);
  EXPECT_EQ(action_on(release), 0);
  // Checked after the three later calls have answered, which shows that answers may overtake each
  // other although events may not.
  EXPECT_EQ(rt_.queued(ime), 0u) << "still waiting for the host";
  const auto events = fake->events();
  EXPECT_TRUE(events[0].is<protocol::ImeCommand>());
  EXPECT_TRUE(events[1].is<protocol::ScanCodeEvent>());
  EXPECT_TRUE(events[2].is<protocol::MouseEvent>());
  EXPECT_TRUE(events[3].is<protocol::ScanCodeEvent>());
  fake->release_held();
  EXPECT_EQ(action_on(ime), 0);
}

TEST_F(OrderingTest, MixedCallsKeepTheirOrder) {
  auto fake = connect_fake();
  std::vector<std::int64_t> ports;
  for (int i = 0; i < 50; ++i) {
    ports.push_back(dispatch(LUMAPHORE_FN_send_viewport, Args().u32(100 + i).u32(100).u16(100)));
    ports.push_back(dispatch(LUMAPHORE_FN_send_clipboard, Args().text(std::to_string(i))));
    ports.push_back(dispatch(LUMAPHORE_FN_send_scan_text, Args().text("ab")));
    ports.push_back(key(0x00070004, true));
  }
  // Each round makes seven events: one viewport, one clipboard, four for "ab" (a press and a
  // release per letter) and one key press.
  ASSERT_TRUE(fake->wait_events(50 * 7));
  for (auto port : ports) ASSERT_EQ(action_on(port), 0);
  const auto events = fake->events();
  for (int i = 0; i < 50; ++i) {
    // Round i starts at index 7 * i, so round 2 starts at event 14.
    const auto* base = &events[static_cast<std::size_t>(i) * 7];
    ASSERT_EQ(base[0], (InputEvent{InputEvent::Viewport{static_cast<std::uint32_t>(100 + i), 100, 100}}));
    ASSERT_EQ(base[1], (InputEvent{InputEvent::Clipboard{std::to_string(i)}}));
    // The closing key press has the same code as the press for 'a', so its place in the sequence
    // is what tells them apart.
    ASSERT_EQ(without_timestamps({base[2], base[3], base[4], base[5], base[6]}),
              (std::vector<InputEvent>{scan_event(0x1E, KeyDirection::Down), scan_event(0x1E, KeyDirection::Up),
                                       scan_event(0x30, KeyDirection::Down), scan_event(0x30, KeyDirection::Up),
                                       scan_event(0x1E, KeyDirection::Down)}));
  }
  // The last round has i = 49, hence the width 149.
  EXPECT_EQ(cached_viewport(), (InputEvent{InputEvent::Viewport{149, 100, 100}}));
}

}  // namespace
}  // namespace lumaphore::engine::input::testing
