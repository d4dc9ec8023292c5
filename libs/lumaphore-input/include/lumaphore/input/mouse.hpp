#pragma once

// Mouse injection on the host: the viewer's pointer events become local mouse
// events on one display, with click counting, drags and pixel scrolling.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "lumaphore/input/inject.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::input {

using protocol::MouseEvent;

// A press continues the click series of the previous press of the same
// button when it comes at most this long after it and this close to it.
inline constexpr std::chrono::milliseconds kMultiClickInterval{500};
inline constexpr double kMultiClickDistance = 5.0;
// Pixels per wheel step (the sign turns the viewer's steps into the host's direction).
inline constexpr std::int64_t kPixelsPerScrollStep = -20;

InjectResult inject_mouse(const MouseEvent& event);
InjectResult inject_pointer(const MouseEvent& event);
std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_position();
void reset_pointer_state();
void set_pointer_display(std::optional<std::uint32_t> display_id);

// Forgets every part of the pointer state, including the last press.
void reset_pointer_state_fully();

}  // namespace lumaphore::input
