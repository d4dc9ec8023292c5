#pragma once

// Adoption of a video session's control session, and the host event
// streams it feeds. This is what the video session code uses:
//
//   // On the session thread, with the generation its start returned and the
//   // executor of its own runtime:
//   auto sink = input::control_sink_for(generation, runtime.get_executor());
//   co_await network::run_media_client_signaling(..., sink, ...);
//   ...
//   // When the session thread ends, before its runtime is shut down (the
//   // forwarders end before it returns):
//   input::video_session_ended(generation);
//
// control_sink_for() wraps the ControlSession the network transport hands
// the sink (adapter in network_link.hpp) and adopts it. Adoption belongs to
// its video session generation: once a newer start (or a stop) raised the
// generation, a late adoption of the older session is ignored. The
// forwarders and replays it starts run on the input runtime, which outlives
// every video session's runtime; video_session_ended() finishes them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/stream_sink.hpp"
#include "input/control_link.hpp"
#include "lumaphore/engine/boundary.hpp"
#include "lumaphore/network/media.hpp"

namespace lumaphore::engine::input {

// Adopts `link` as the current control session of video session
// `generation`. With a runtime (the adoption comes from that video
// session's runtime): starts the clipboard and cursor forwarders and
// replays the cached viewport and stream preferences; always resets every
// cursor sink first. Then hands on the key and pointer events that waited
// for it (session_slot.hpp), before any later send. Whether it was adopted
// (false: a newer start or a stop replaced that video session, and nothing
// was done).
bool adopt_control_channel(SharedControlLink link, std::uint64_t generation,
                           std::optional<boost::asio::any_io_executor> runtime);

// A ControlSink for `run_media_client_signaling`: adopts each session the
// transport builds, for video session `generation`, with forwarders on
// `runtime`.
network::ControlSink control_sink_for(std::uint64_t generation, boost::asio::any_io_executor runtime);

// How long the end of a video session waits for its forwarders.
inline constexpr std::chrono::seconds kForwarderStopLimit{5};

// The video session `generation` has ended and its runtime is going away;
// call it (never on the input thread) before that runtime is destroyed.
// Every control session it adopted is closed (it stays in the slot until
// replaced or stopped, and sends through it answer
// "connection closed before response" without touching it); nothing adopts
// for it any more; its forwarders are cancelled and waited for, and so is
// every send already on its way. False when something was still running
// after `limit`: the runtime's context must then outlive this call (its
// work may be shut down, the context object not destroyed) until `quiet`
// runs. `quiet` runs once all of it has finished, within the call or later
// on the input thread.
bool video_session_ended(std::uint64_t generation,
                         std::chrono::steady_clock::duration limit = kForwarderStopLimit,
                         std::function<void()> quiet = {});

// Adds `frame` to every cursor sink.
void push_cursor_frame(const boundary::HostCursorFrame& frame);
// The cursor stream's frame for one host event (none for events that are
// not cursor shapes or positions).
std::optional<boundary::HostCursorFrame> cursor_frame_of(const HostEvent& event);

// The process quits (after the video session has ended, or the time for it
// is up): the keyboard capture stops, the input session disconnects and the
// input thread leaves its runtime, all before `deadline`. True when the
// capture's thread has ended and the input thread has left its runtime.
// Starts of input sessions refuse from the quit on (quitting.hpp).
bool end_input_for_quit(std::chrono::steady_clock::time_point deadline);

// How the start of a WebSocket control session makes it (tests replace it).
using WebSocketSessionFactory = SharedControlLink (*)(const std::string& url, std::chrono::steady_clock::duration timeout);
void set_websocket_session_factory(WebSocketSessionFactory factory);  // nullptr: the network library's

}  // namespace lumaphore::engine::input
