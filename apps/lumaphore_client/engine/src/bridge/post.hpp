#pragma once

// Delivery of envelopes to the user interface runtime's ports.
//
// The posting function is the runtime's (engine_set_post_object); it never
// blocks and never calls back into the engine, so posting is safe from any
// thread and under any engine lock.

#include <cstdint>

#include "bridge/codec.hpp"

namespace lumaphore::engine::bridge {

// Hands the envelope to the runtime as an external byte array (no copy).
// When no posting function is set or the post fails, the bytes are released
// at once and a warning is logged. Returns whether the runtime took it.
bool post_envelope(std::int64_t port, Writer&& envelope) noexcept;

// An envelope holding only the action byte.
bool post_action(std::int64_t port, boundary::Action action) noexcept;

// A runtime native function looked up by engine_attach_ui_runtime, or null.
void* runtime_function(const char* name) noexcept;

}  // namespace lumaphore::engine::bridge
