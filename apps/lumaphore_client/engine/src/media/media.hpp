#pragma once

// What the video session code uses of media output. Everything here acts on
// the process-wide pipeline, player and statistics; any thread may call.
//
//   // start_video_session, after raising the generation:
//   media::start_audio_player(generation);
//   auto frames = media::frame_sink(generation);   // for run_media_client_signaling
//   auto audio = media::audio_sink(generation);
//   // stop_video_session:
//   media::stop_audio_player();
//   media::drop_decoder();
//   // video_recover:
//   media::request_decoder_reset();
//   // list_devices (the device list is shown: the user chooses a computer):
//   media::begin_stack_preparation();   // in the background; the list does not wait for it
//   // each attempt of a session, before its connection (then it waits while
//   // stack_preparations_running() says one runs):
//   media::begin_stack_preparation_for_connection();

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "lumaphore/base/result.hpp"
#include "lumaphore/engine/boundary.hpp"
#include "lumaphore/protocol/audio.hpp"

namespace lumaphore::engine::media {

// ---- video ----

// Queues one access unit (Annex-B, borrowed for the call) for decoding,
// tagged with the session generation it belongs to; frames whose generation
// is no longer the current one when the decode thread takes them are
// dropped. Starts the decode thread on first use. Never blocks.
void queue_for_decode(std::uint64_t generation, std::span<const std::uint8_t> access_unit);
// The session's frame sink: queue_for_decode with the generation bound.
std::function<void(std::span<const std::uint8_t>)> frame_sink(std::uint64_t generation);
// Empties the decoder slot: the next frame builds a new decoder (session stop).
void drop_decoder();
// Asks the decode thread to rebuild the decoder at the next frame and wait
// for a keyframe (the user interface's recover).
void request_decoder_reset();

// ---- audio ----

// Starts the player (48 kHz stereo) for video session `generation`: only
// that session's packets play until the next stop; true when it runs.
bool start_audio_player(std::uint64_t generation);
// Stops the player; no packet of the stopped session plays afterwards.
void stop_audio_player();
// The quit's stop: stop_audio_player on a thread of its own, waited for
// until `deadline` (the sound device may keep it); false when it still ran
// then. A stop still running is counted by audio_stops_running.
bool stop_audio_player_by(std::chrono::steady_clock::time_point deadline);
// Stops of the player running now, whoever began them: the quit waits for
// them before the process ends.
int audio_stops_running();
// The audio sink's body: queues the packet of video session `generation`
// for playback (dropped unless the player was started for it); never waits.
void handle_audio_packet(std::uint64_t generation, protocol::AudioPacket packet);
// The session's audio sink: handle_audio_packet with the generation bound.
std::function<void(protocol::AudioPacket)> audio_sink(std::uint64_t generation);

// ---- statistics ----

// Display-path timing of the last 3 s (video_display_timing).
std::optional<boundary::VideoDisplayTiming> display_timing();
// Submission-to-picture time of the last picture, microseconds (video_decode_latency_us).
std::uint64_t decode_latency_us();

// ---- the media stack ----

// What prepares the media stack once per process (the stack's own
// preparation unless a test sets another).
using StackPreparer = std::function<Result<void, std::string>()>;

// Begins the media stack's one-time preparation on a thread of its own,
// in the background: when it is on (see enable_stack_preparation), no
// earlier one has succeeded or failed, none runs now and the quit has not
// begun; true when it began one. A session that starts while it runs waits
// for it without holding its runtime (stack_preparations_running), within
// its connect time-out; the quit waits for it too. A failed one is said
// once and not tried again (the stack keeps its outcome for the process).
bool begin_stack_preparation();

// Before a session's connection, which would otherwise prepare the stack
// itself inside the stack's own set-up, on a worker of the session's runtime
// where neither its connect time-out nor its stop reaches: when the
// preparation is on and none has succeeded, failed or runs, begins it as
// begin_stack_preparation does (the device list's could not start its
// thread), and the session waits for it as for that one. An error when it
// would be needed and could not begin: its thread could not start (the
// system's reason), or the quit has begun.
Result<void, std::string> begin_stack_preparation_for_connection();

// Turns the background preparation on for this process (init_app: the
// engine runs as the application). Off, nothing begins it and a
// connection prepares the stack itself (tests, tools).
void enable_stack_preparation();

// Preparations running now: the quit waits for them before the process
// ends (lumaphore_end_video_sessions), up to its deadline however long they
// have run, since one still inside the crypto libraries' set-up would race
// their clean-up at exit.
int stack_preparations_running();

// How long the one running now has run; none when none runs.
std::optional<std::chrono::milliseconds> stack_preparation_age();

namespace detail {
// Tests: what the preparation runs from now on (none: the stack's own).
void set_stack_preparer(StackPreparer preparer);
// Tests: starts the preparing thread (throws std::system_error when the
// system refuses); none: a std::thread.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
void set_stack_preparation_thread_starter(ThreadStarter start);
// Tests: the clock the preparations' times are taken on (none: the steady
// clock).
using Now = std::chrono::steady_clock::time_point (*)();
void set_stack_preparation_clock(Now now);
// Tests: off, nothing prepared or failed, the stack's own preparer, thread
// and clock.
void reset_stack_preparation();
}  // namespace detail

}  // namespace lumaphore::engine::media
