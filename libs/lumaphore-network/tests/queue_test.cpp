/*
 * Exercises the ordering of outgoing input events and the thinning of mouse moves. InputEventQueue
 * hands out input-method commands and Reserved3 events before the rest, keeping push order inside
 * both groups. collapse_moves works separately on a plain deque, shortening runs of adjacent moves
 * without reordering what remains.
 */
#include "lumaphore/network/queue.hpp"

#include <gtest/gtest.h>

namespace lumaphore::network {
namespace {

using protocol::ImeCommand;
using protocol::InputEvent;
using protocol::KeyDirection;
using protocol::MouseEvent;
using protocol::MouseKind;
using protocol::ScanCodeEvent;

InputEvent key(std::uint16_t scan) { return InputEvent{ScanCodeEvent{scan, KeyDirection::Down, 0, 0}}; }
// Only kind and x vary, so x acts as a tag that shows which of several moves survived.
InputEvent mouse(MouseKind kind, std::uint16_t x) { return InputEvent{MouseEvent{kind, x, 0, {}, 0, 0, 0}}; }

TEST(InputEventQueue, InputMethodCommandsJumpTheQueue) {
  InputEventQueue q;
  EXPECT_FALSE(q.pop_next().has_value());
  q.push(key(0x1E));
  q.push(InputEvent{ImeCommand::toggle()});
  q.push(key(0x30));
  // Reserved3 shares the urgent group with the toggle. Pushed as key, toggle, key, Reserved3, the
  // events come out as toggle, Reserved3, then the two keys.
  q.push(InputEvent{InputEvent::Reserved3{}});
  EXPECT_EQ(q.pop_next(), InputEvent{ImeCommand::toggle()});
  EXPECT_EQ(q.pop_next(), InputEvent{InputEvent::Reserved3{}});
  EXPECT_EQ(q.pop_next(), key(0x1E));
  EXPECT_EQ(q.pop_next(), key(0x30));
  EXPECT_FALSE(q.pop_next().has_value());
  EXPECT_TRUE(q.empty());
}

TEST(InputEventQueue, EveryOtherVariantIsOrdinary) {
  InputEventQueue q;
  const std::vector<InputEvent> ordinary = {
      key(1), mouse(MouseKind::Move, 1), InputEvent{InputEvent::Clipboard{"c"}},
      InputEvent{InputEvent::Viewport{1, 1, 100}}, InputEvent{InputEvent::Ping{1}},
      InputEvent{InputEvent::PointerOptIn{}}, InputEvent{InputEvent::InsertText{"t"}},
      InputEvent{protocol::StreamPreferences{}}};
  for (const auto& e : ordinary) q.push(e);
  // Pushed last and expected first, so if one of the earlier variants were treated as urgent it
  // would come out ahead of this command and fail the test.
  q.push(InputEvent{ImeCommand::cycle()});
  EXPECT_EQ(q.pop_next(), InputEvent{ImeCommand::cycle()});
  for (const auto& e : ordinary) EXPECT_EQ(q.pop_next(), e);
}

TEST(CollapseMoves, KeepsOnlyTheLastMoveOfEachRun) {
  struct Case {
    const char* name;
    std::deque<InputEvent> in;
    std::deque<InputEvent> out;
  };
  // A run ends at the first event that is not a move, whether button, key or scroll. In "mixed",
  // moves 1 and 2 shrink to 2, the button press stays, and moves 3 and 4 shrink to 4. Merging
  // across the press would change where the click lands.
  const std::vector<Case> cases = {
      {"mixed",
       {mouse(MouseKind::Move, 1), mouse(MouseKind::Move, 2), mouse(MouseKind::Down, 0), mouse(MouseKind::Move, 3),
        mouse(MouseKind::Move, 4), key(0x1E)},
       {mouse(MouseKind::Move, 2), mouse(MouseKind::Down, 0), mouse(MouseKind::Move, 4), key(0x1E)}},
      {"empty", {}, {}},
      {"single move", {mouse(MouseKind::Move, 1)}, {mouse(MouseKind::Move, 1)}},
      {"scroll between moves",
       {mouse(MouseKind::Move, 1), mouse(MouseKind::Scroll, 0), mouse(MouseKind::Move, 2)},
       {mouse(MouseKind::Move, 1), mouse(MouseKind::Scroll, 0), mouse(MouseKind::Move, 2)}},
      {"trailing run", {key(1), mouse(MouseKind::Move, 1), mouse(MouseKind::Move, 2), mouse(MouseKind::Move, 3)},
       {key(1), mouse(MouseKind::Move, 3)}},
  };
  // Copied by value because collapse_moves edits its deque in place and the table is const.
  for (auto c : cases) {
    collapse_moves(c.in);
    EXPECT_EQ(c.in, c.out) << c.name;
  }
}

}  // namespace
}  // namespace lumaphore::network
