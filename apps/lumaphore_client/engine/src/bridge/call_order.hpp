#pragma once

// Dispatch order for the calls whose effects must keep it: the input sends
// (a key's release must never reach the host before its press).
//
// The asynchronous dispatcher gives each such call a turn when it posts it
// (in dispatch order) and makes that turn current on the thread that runs
// the call. Inside the call, await_turn() waits until every earlier ordered
// call has given its turn up; the call then hands its events on and gives
// the turn up with release_turn(), or when it returns. So the hand-offs of
// these calls happen in dispatch order, while the calls still run on the
// runtime's threads and answer each on its own.
//
//   bridge::await_turn();          // no effect outside an ordered call
//   hand the event on ...
//   bridge::release_turn();        // optional: the end of the call does it
//
// A turn must only be held while handing on: never across a wait for
// something that needs a thread of the same runtime.

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace lumaphore::engine::bridge {

// Whether calls of this function id keep dispatch order.
bool keeps_dispatch_order(std::int32_t function_id) noexcept;

// Posts `job` to `where` with the next turn; the turn is current on the
// job's thread while it runs and is given up when it returns (or when the
// job is dropped without running). Turns are taken in the order of calls.
void post_in_order(boost::asio::io_context& where, std::function<void()> job);

// Inside an ordered call: waits for the call's turn (once).
void await_turn();
// Inside an ordered call: gives the turn up now.
void release_turn();

}  // namespace lumaphore::engine::bridge
