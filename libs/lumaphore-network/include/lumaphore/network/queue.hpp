#pragma once

// The host's input queue: input-method commands jump ahead of everything
// else, and runs of pointer moves can be thinned to their last move.

#include <deque>
#include <optional>

#include "lumaphore/protocol/input.hpp"

namespace lumaphore::network {

class InputEventQueue {
 public:
  // Ime (index 1) and Reserved3 (index 3) go to the priority lane, every
  // other event to the ordinary lane.
  void push(protocol::InputEvent event);
  // The front of the priority lane, else the front of the ordinary lane.
  std::optional<protocol::InputEvent> pop_next();

  bool empty() const noexcept { return priority_.empty() && ordinary_.empty(); }
  std::size_t size() const noexcept { return priority_.size() + ordinary_.size(); }

 private:
  std::deque<protocol::InputEvent> priority_;
  std::deque<protocol::InputEvent> ordinary_;
};

// Drops every pointer move that is directly followed by another pointer move.
void collapse_moves(std::deque<protocol::InputEvent>& events);

}  // namespace lumaphore::network
