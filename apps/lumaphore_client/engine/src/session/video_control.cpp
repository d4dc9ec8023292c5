// The engine API of the one video session: start, stop, recover and the
// getters the user interface polls.
//
// Start and stop hold one control lock across their steps. Each runs as its
// own task on the bridge runtime, so without it two overlapping starts could
// both stop the old session and then both install a flag, leaving the older
// new session running with its flag replaced and never raised; and a stop
// falling between a start's flag and its state write would leave the state
// `running` with no session behind it.

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bridge/api.hpp"
#include "bridge/dispatch.hpp"
#include "core/latency_stats.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/quitting.hpp"
#include "core/video_state.hpp"
#include "input/adoption.hpp"
#include "lumaphore/engine/quit.h"
#include "lumaphore/identity/client.hpp"
#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/network/media.hpp"
#include "media/media.hpp"
#include "session/video_session.hpp"

namespace lumaphore::engine {

namespace {

std::mutex& control_mutex() {
  static auto* m = new std::mutex();  // lives for the process
  return *m;
}

// Raises the generation, goes idle, raises and drops the cancel flag, lowers
// the media-stream flag, forgets the picture size, stops audio (at quit, on
// a thread of its own, waited for until `audio_by`) and drops the decoder.
// Called with the control lock held.
void stop_locked(std::optional<std::chrono::steady_clock::time_point> audio_by = std::nullopt) {
  auto& state = video_state();
  state.advance(VideoSessionState::idle);
  state.cancel_current();
  network::set_media_stream_active(false);
  state.clear_frame_size();
  if (audio_by) {
    (void)media::stop_audio_player_by(*audio_by);
  } else {
    media::stop_audio_player();
  }
  media::drop_decoder();
  // A picture the decoder was still finishing may have recorded its size
  // again; once the decoder is gone no picture of the stopped session comes.
  state.clear_frame_size();
}

}  // namespace

namespace api {

Outcome<41> start_video_session(opt<text> media_addr, opt<SignalingModeDto> signaling_mode,
                                opt<text> coordinator_url, opt<text> peer_device_id, opt<text> session_key) {
  log::init();
  std::lock_guard control(control_mutex());
  // Checked under the lock the quit's stop takes: a start that comes after
  // it starts nothing.
  if (quitting::begun()) return Err(std::string(quitting::kRefusal));
  stop_locked();

  session::SessionInput input;
  input.media_addr = media_addr ? std::move(*media_addr) : std::string(session::kDefaultMediaAddr);
  if (session_key) {
    auto key = network::SessionKey::from_hex(*session_key);
    if (!key.ok()) return Err(std::move(key).error());
    input.session_key = std::move(key).value();
  }
  input.relayed = signaling_mode == SignalingModeDto::cloud;
  if (!input.session_key && !input.relayed) return Err(std::string("LAN session needs the host-approved session key"));
  if (input.relayed) input.session_key.reset();  // accepted and ignored
  input.coordinator_url = std::move(coordinator_url);
  input.peer_device_id = std::move(peer_device_id);

  auto& state = video_state();
  input.cancel = state.install_cancel_flag();
  input.generation = state.advance(VideoSessionState::running);
  media::start_audio_player(input.generation);

  auto cancel = input.cancel;
  try {
    session::spawn_session_thread(std::move(input), session::current_config());
  } catch (const std::system_error& e) {
    // Nothing runs for this start: undo it before reporting the fault.
    state.advance(VideoSessionState::idle);
    state.cancel_current();
    cancel->store(true);
    media::stop_audio_player();
    panic(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return {};
}

Outcome<43> stop_video_session() {
  std::lock_guard control(control_mutex());
  stop_locked();
  return {};
}

VideoSessionState video_session_state() { return video_state().session_state(); }

VideoLink video_link() {
  const auto stats = network::viewer_link_stats();
  VideoLink link;
  switch (stats.route) {
    case network::LinkRoute::Lan: link.route = VideoRoute::lan; break;
    case network::LinkRoute::Direct: link.route = VideoRoute::direct; break;
    case network::LinkRoute::Relay: link.route = VideoRoute::relay; break;
    case network::LinkRoute::Unknown: break;
  }
  link.rtt_ms = stats.rtt_ms;
  link.lost_packets = stats.losses;
  link.keyframe_requests = stats.keyframe_requests;
  return link;
}

opt<VideoLatency> video_latency() { return latency_stats::live(); }

opt<VideoDisplayTiming> video_display_timing() { return media::display_timing(); }

opt<VideoFrameSize> video_frame_size() { return video_state().frame_size(); }

u64 video_frames_received() { return video_state().frames_received.load(); }
u64 video_frames_decoded() { return video_state().frames_decoded.load(); }
u64 video_frames_published() { return video_state().frames_published.load(); }

i64 video_decode_latency_us() { return static_cast<i64>(media::decode_latency_us()); }

boolean is_video_stream_active() { return network::is_media_stream_active(); }

void video_recover() {
  media::request_decoder_reset();
  network::request_viewer_keyframe();
}

}  // namespace api
}  // namespace lumaphore::engine

extern "C" LUMAPHORE_ENGINE_EXPORT int32_t lumaphore_end_video_sessions(uint32_t timeout_ms) noexcept {
  namespace engine = lumaphore::engine;
  using Clock = std::chrono::steady_clock;
  // How often the counts are looked at: small against a session's tear-down.
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Nothing new starts from here on (sessions, preparations, requests to the
  // coordinator), and the requests under way end: a connect request waiting
  // for the host's approval answers at once.
  engine::quitting::begin();
  lumaphore::identity::abort_requests();
  {
    // The user interface's own stop is an asynchronous call that may not
    // have run yet: stop here, on the caller's thread. One that is running
    // holds the lock while the sound device keeps its audio stop: then it
    // stops the session itself, and its audio stop is waited for below.
    std::unique_lock control(engine::control_mutex(), std::defer_lock);
    while (!control.try_lock() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    if (control.owns_lock()) engine::stop_locked(deadline);
  }
  // The video session threads, the audio stops, the media stack's
  // preparation (one still inside the crypto libraries' set-up would race
  // their clean-up at exit; a first one on a cold disk may take more than
  // ten seconds, so its age says nothing) and the engine calls that were
  // waiting. The video sessions come before the input thread: their end
  // waits for their forwarders there.
  auto busy = [] {
    return engine::session::live_session_threads() > 0 || engine::media::audio_stops_running() > 0 ||
           engine::media::stack_preparations_running() > 0 || engine::bridge::waiting_calls() > 0;
  };
  while (busy() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  if (const auto age = engine::media::stack_preparation_age()) {
    engine::log::warn(engine::session::kLogTarget,
                      "the media stack's preparation still runs at the quit's deadline, {} ms after it began",
                      age->count());
  }
  const bool input_ended = engine::input::end_input_for_quit(deadline);
  return !busy() && input_ended ? 1 : 0;
}
