#pragma once

// The process's quit, as the engine sees it: once the shell's quit reached
// the engine (lumaphore_end_video_sessions), nothing new starts: no video or
// input session, no media stack preparation, no request to the coordinator.
// Calls that would start something answer with an error instead.

#include <string_view>

namespace lumaphore::engine::quitting {

// The error text of a call refused because the application is quitting.
inline constexpr std::string_view kRefusal = "the application is quitting";

// Marks the quit as begun; true for the first caller only.
bool begin() noexcept;
// Whether the quit has begun.
bool begun() noexcept;

namespace detail {
// Tests: as before any quit (the identity client's requests allowed again).
void reset_for_tests() noexcept;
}  // namespace detail

}  // namespace lumaphore::engine::quitting
