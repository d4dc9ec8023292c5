/*
 * Sends mouse events with 16-bit positions to inject_mouse and checks what is posted: click
 * counts, drags, scrolls, display mapping, modifiers and failures, plus the cursor position read
 * back. The fixture's display gives one point per unit, and posted() turns the recorded events
 * into short strings, emptying the record as it reads. The injector remembers the held button and
 * the last press between calls, so within a test an event depends on those before it.
 */
#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace lumaphore::input {
namespace {

using namespace std::chrono_literals;
using protocol::MouseButton;
using protocol::MouseKind;
namespace ev = platform::events;

MouseEvent mouse(MouseKind kind, std::uint16_t x, std::uint16_t y, MouseButton b = MouseButton::Left,
                 std::int32_t sx = 0, std::int32_t sy = 0) {
  return MouseEvent{kind, x, y, b, sx, sy, 0};
}

class MouseTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // One point per unit, so positions read as the event's own numbers.
    windows_.set_display(1, {0, 0, 65535, 65535});
  }
  // "type@x,y click" for each posted mouse event; scrolls as "scroll w1,w2".
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (const auto& p : events_.take_posted()) {
      const auto& e = p.event;
      if (e.kind == ev::EventKind::Scroll) {
        out.push_back("scroll " + std::to_string(e.wheel1) + "," + std::to_string(e.wheel2) +
                      (p.tap == ev::Tap::Session ? " session" : " hid"));
      } else {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%u@%g,%g b%u c%lld", e.type, e.location.x, e.location.y, e.button,
                      static_cast<long long>(e.click_state));
        out.push_back(buf);
      }
    }
    return out;
  }
};

TEST_F(MouseTest, ClickCountsAndDrags) {
  struct Step {
    std::chrono::milliseconds wait;
    MouseEvent event;
    std::string posted;
  };
  // The first number is the CGEventType: 1 and 2 are left down and up, 3 and 4 right, 25 and 26
  // other buttons, 5 a move, and 6, 7 and 27 the drags. A drag takes its type from the button
  // held, so a Move naming Left becomes 7 or 27. A press continues the series if it is of the same
  // button, at most 500 ms and at most 5 points from the last press: (3,0) to (6,4) is exactly 5.
  const Step steps[] = {
      {0ms, mouse(MouseKind::Down, 0, 0), "1@0,0 b0 c1"},
      {0ms, mouse(MouseKind::Move, 2, 0), "6@2,0 b0 c0"},  // drag while held
      {0ms, mouse(MouseKind::Up, 2, 0), "2@2,0 b0 c1"},
      {0ms, mouse(MouseKind::Move, 3, 0), "5@3,0 b0 c0"},  // plain move after the release
      {300ms, mouse(MouseKind::Down, 3, 0), "1@3,0 b0 c2"},  // 300 ms later, 3 points away: a double click
      {0ms, mouse(MouseKind::Up, 3, 0), "2@3,0 b0 c2"},
      {600ms, mouse(MouseKind::Down, 3, 0), "1@3,0 b0 c1"},  // 600 ms: a new series
      {0ms, mouse(MouseKind::Up, 3, 0), "2@3,0 b0 c1"},
      {100ms, mouse(MouseKind::Down, 3, 0, MouseButton::Right), "3@3,0 b1 c1"},  // another button
      {0ms, mouse(MouseKind::Move, 200, 0, MouseButton::Left), "7@200,0 b0 c0"},  // right-drag
      {0ms, mouse(MouseKind::Up, 200, 0, MouseButton::Right), "4@200,0 b1 c1"},
      {100ms, mouse(MouseKind::Down, 6, 4, MouseButton::Right), "3@6,4 b1 c2"},  // 5 points from the press
      {0ms, mouse(MouseKind::Up, 6, 4, MouseButton::Right), "4@6,4 b1 c2"},
      {500ms, mouse(MouseKind::Down, 6, 4, MouseButton::Right), "3@6,4 b1 c3"},  // exactly 500 ms
      {0ms, mouse(MouseKind::Up, 6, 4, MouseButton::Right), "4@6,4 b1 c3"},
      {100ms, mouse(MouseKind::Down, 12, 4, MouseButton::Right), "3@12,4 b1 c1"},  // 6 points away
      {0ms, mouse(MouseKind::Up, 12, 4, MouseButton::Right), "4@12,4 b1 c1"},
      {0ms, mouse(MouseKind::Down, 65535, 65535, MouseButton::Middle), "25@65535,65535 b2 c1"},
      {0ms, mouse(MouseKind::Move, 0, 65535, MouseButton::Left), "27@0,65535 b0 c0"},
      {0ms, mouse(MouseKind::Up, 0, 65535, MouseButton::Middle), "26@0,65535 b2 c1"},
  };
  for (const auto& s : steps) {
    clock_.advance(s.wait);
    ASSERT_TRUE(inject_mouse(s.event).ok());
    EXPECT_EQ(posted(), std::vector<std::string>{s.posted});
  }
}

TEST_F(MouseTest, ReleaseOfAnotherButtonKeepsTheDrag) {
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Down, 0, 0)).ok());
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Up, 0, 0, MouseButton::Right)).ok());
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Move, 0, 0)).ok());
  // A release clears just its own button, so left is still down and the move stays a left drag,
  // type 6.
  EXPECT_EQ(posted().back(), "6@0,0 b0 c0");
  // Forgets the held button, so the same move is now a plain one, type 5.
  reset_pointer_state();
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Move, 0, 0)).ok());
  EXPECT_EQ(posted().back(), "5@0,0 b0 c0");
}

TEST_F(MouseTest, Scrolls) {
  // With both deltas zero there is nothing to scroll, and not even a move is posted.
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Scroll, 0, 0, MouseButton::Left, 0, 0)).ok());
  EXPECT_EQ(posted(), std::vector<std::string>{});

  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Down, 0, 0)).ok());
  posted();
  // A scroll in the middle of a drag ends the drag: a plain move, then the wheel.
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Scroll, 32768, 0, MouseButton::Left, 0, 3)).ok());
  // One scroll unit is -20 on the wheel, so 3 becomes -60. The wheel goes through the session tap,
  // while clicks use the HID tap.
  EXPECT_EQ(posted(), (std::vector<std::string>{"5@32768,0 b0 c0", "scroll -60,0 session"}));
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Move, 0, 0)).ok());
  EXPECT_EQ(posted(), std::vector<std::string>{"5@0,0 b0 c0"});

  // 200,000,000 times -20 is -4,000,000,000, beyond 32 bits, so it is clamped to the smallest
  // value instead of wrapping; the next case does the same at the upper end. The horizontal -2
  // gives 40 as the second wheel.
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Scroll, 0, 0, MouseButton::Left, -2, 200'000'000)).ok());
  EXPECT_EQ(posted().back(), "scroll -2147483648,40 session");
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Scroll, 0, 0, MouseButton::Left, -200'000'000, 0)).ok());
  EXPECT_EQ(posted().back(), "scroll 0,2147483647 session");
}

TEST_F(MouseTest, HeldModifiersApplyToClicksAndScrolls) {
  ASSERT_TRUE(inject_input(testing::down(0x2A, 1)).ok());
  events_.take_posted();
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Down, 0, 0)).ok());
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Scroll, 0, 0, MouseButton::Left, 0, 1)).ok());
  auto all = events_.take_posted();
  // The press, the move sent ahead of the wheel, and the wheel itself.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& p : all) EXPECT_EQ(p.event.flags, 0x20102u);
  EXPECT_EQ(all[0].tap, ev::Tap::Hid);
  // Mouse events prefer the private source, while key presses fail with the combined session one.
  EXPECT_EQ(all[0].event.source_state, ev::kPrivateState);
}

TEST_F(MouseTest, MouseEventsNeverGoToTheKeyTarget) {
  setenv(kInjectPidVariable, "77", 1);
  // The reset makes the variable be read again, so the pid would show on the event if clicks used
  // it.
  reset_injection_state();
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Down, 0, 0)).ok());
  auto all = events_.take_posted();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].pid, std::nullopt);
  EXPECT_EQ(all[0].tap, ev::Tap::Hid);
}

TEST_F(MouseTest, PointerDisplay) {
  windows_.set_display(7, {-1920, 100, 1920, 1080});
  set_pointer_display(7);
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Move, 65535, 0)).ok());
  // x is -1920 + 1920 = 0, the right edge, and y is 100 + 0, the top. The origin has to be added,
  // and it is negative for a display to the left of the main one.
  EXPECT_EQ(posted(), std::vector<std::string>{"5@0,100 b0 c0"});
  set_pointer_display(std::nullopt);
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Move, 65535, 0)).ok());
  EXPECT_EQ(posted(), std::vector<std::string>{"5@65535,0 b0 c0"});
}

TEST_F(MouseTest, SourcesAndErrors) {
  events_.set_source_status(ev::kPrivateState, ev::SourceStatus::Failed);
  // If the private source fails, the combined session source takes over; the error comes when both
  // fail.
  ASSERT_TRUE(inject_mouse(mouse(MouseKind::Move, 0, 0)).ok());
  EXPECT_EQ(events_.take_posted().at(0).event.source_state, ev::kCombinedSessionState);

  events_.set_source_status(ev::kCombinedSessionState, ev::SourceStatus::Failed);
  auto r = inject_mouse(mouse(MouseKind::Move, 0, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "inject CGEventPost failed: CGEventSource creation failed (Accessibility permission may be required)");
  events_.set_source_status(ev::kCombinedSessionState, ev::SourceStatus::Ok);
  events_.set_source_status(ev::kPrivateState, ev::SourceStatus::Ok);

  events_.fail_creation_when([](const ev::Event& e) { return e.kind == ev::EventKind::Mouse; });
  r = inject_mouse(mouse(MouseKind::Down, 0, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inject CGEventPost failed: CGEvent mouse creation failed");
  r = inject_mouse(mouse(MouseKind::Scroll, 0, 0, MouseButton::Left, 1, 1));
  EXPECT_EQ(r.error().message(), "inject CGEventPost failed: CGEvent mouse creation failed");  // the move failed first
  // Now the move can be created, so the failure reaches the wheel event behind it.
  events_.fail_creation_when([](const ev::Event& e) { return e.kind == ev::EventKind::Scroll; });
  r = inject_mouse(mouse(MouseKind::Scroll, 0, 0, MouseButton::Left, 1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inject CGEventPost failed: CGEvent scroll creation failed");
}

TEST_F(MouseTest, PointerPosition) {
  struct Case {
    std::optional<ev::Point> cursor;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> want;
  };
  // A cursor outside the display gives nothing instead of being pulled to the edge: -0.1 and
  // 65535.5 are both refused.
  const Case cases[] = {
      {ev::Point{32767.5, 32767.5}, std::pair<std::uint16_t, std::uint16_t>{32768, 32768}},  // half rounds up
      {ev::Point{0, 65535}, std::pair<std::uint16_t, std::uint16_t>{0, 65535}},
      {ev::Point{65535.5, 10}, std::nullopt},
      {ev::Point{-0.1, 10}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    events_.set_cursor(c.cursor);
    EXPECT_EQ(pointer_position(), c.want);
  }
  // The cursor is valid again, so the missing position comes from the failed source alone.
  events_.set_cursor(ev::Point{1, 1});
  events_.set_source_status(ev::kCombinedSessionState, ev::SourceStatus::Failed);
  EXPECT_EQ(pointer_position(), std::nullopt);
}

}  // namespace
}  // namespace lumaphore::input
