#include "lumaphore/network/queue.hpp"

#include <algorithm>

namespace lumaphore::network {
namespace {

// Bit i set: variant index i belongs to the ordinary lane.
constexpr unsigned kOrdinaryLanes = 0x3F5;

bool is_move(const protocol::InputEvent& e) {
  const auto* m = e.get_if<protocol::MouseEvent>();
  return m != nullptr && m->kind == protocol::MouseKind::Move;
}

}  // namespace

void InputEventQueue::push(protocol::InputEvent event) {
  if ((kOrdinaryLanes >> event.index()) & 1u)
    ordinary_.push_back(std::move(event));
  else
    priority_.push_back(std::move(event));
}

std::optional<protocol::InputEvent> InputEventQueue::pop_next() {
  auto& lane = !priority_.empty() ? priority_ : ordinary_;
  if (lane.empty()) return std::nullopt;
  protocol::InputEvent e = std::move(lane.front());
  lane.pop_front();
  return e;
}

void collapse_moves(std::deque<protocol::InputEvent>& events) {
  // In place: keep an event unless it is a move followed by another move.
  auto out = events.begin();
  for (auto it = events.begin(); it != events.end(); ++it) {
    auto next = std::next(it);
    if (next != events.end() && is_move(*it) && is_move(*next)) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  events.erase(out, events.end());
}

}  // namespace lumaphore::network
