#pragma once

// The video session's own thread: a runtime of 4 workers, the three sinks
// through which the network transport delivers video, audio and the control
// channel, and the loop of connection attempts (up to 120 on the local
// network, 2 s apart; one when relayed through the coordinator), each raced
// against the session's cancel flag.
//
//   // start_video_session, holding the control lock:
//   auto config = session::current_config();          // timings and seams
//   session::spawn_session_thread(input, config);      // throws std::system_error
//
// The thread writes the session state only while the generation it was
// started with is still the current one, so a replaced session never touches
// a newer session's state.
//
// Long timings (attempt count, retry delay, cancel poll and grace) and the
// attempt itself are injectable so tests run in milliseconds against a
// scripted media client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/video_state.hpp"
#include "lumaphore/base/result.hpp"
#include "lumaphore/network/cloud_signaling.hpp"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/network/media.hpp"
#include "session/session_runtime.hpp"

namespace lumaphore::engine::session {

inline constexpr std::string_view kLogTarget = "lumaphore_engine::api::video";
// Where a local-network session goes when the caller names no address.
inline constexpr std::string_view kDefaultMediaAddr = "127.0.0.1:9848";
inline constexpr unsigned kRuntimeWorkers = 4;
// The workers' name ("lumaphore-video", 15 bytes) and the session thread's.
inline constexpr const char* kWorkerThreadName = "lumaphore-video";
inline constexpr const char* kSessionThreadName = "lumaphore-vsess";

struct SessionTimings {
  std::uint32_t lan_attempts = 120;
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds cancel_poll{100};
  std::chrono::milliseconds cancel_grace{2000};
  // An attempt still running after the grace is cancelled, which closes its
  // connection; it gets this long for that before the runtime drops it.
  std::chrono::milliseconds abandon_wait{1000};
  // How long the end waits for the host event forwarders before it tears
  // the runtime down without them (its context object then goes once they
  // have finished).
  std::chrono::milliseconds forwarder_limit{5000};
  std::uint64_t lan_connect_timeout_secs = network::kLanConnectTimeoutSecs;
  std::uint64_t cloud_connect_timeout_secs = network::kCloudConnectTimeoutSecs;
};

// What start_video_session hands the thread, by value.
struct SessionInput {
  bool relayed = false;
  CancelFlag cancel;
  std::optional<network::SessionKey> session_key;  // local-network mode
  std::string media_addr{kDefaultMediaAddr};
  std::optional<std::string> coordinator_url;  // relayed mode
  std::optional<std::string> peer_device_id;   // relayed mode
  std::uint64_t generation = 0;
};

struct Sinks {
  network::FrameSink frame;
  network::AudioSink audio;
  network::ControlSink control;
};

// One connection attempt on the session's runtime.
using AttemptRunner = std::function<boost::asio::awaitable<network::MediaResult>(
    const SessionInput& input, const Sinks& sinks, std::uint64_t connect_timeout_secs)>;

struct SessionConfig {
  SessionTimings timings;
  AttemptRunner attempt;  // empty: the real one (run_attempt)
  ThreadSpawner spawn;    // empty: std::thread with the name set
  // Options of the real media session (tests pin ICE to loopback).
  network::MediaSessionOptions media_options;
  // Hands the allocator's free memory back, once no session is live (empty:
  // platform::process::release_free_memory).
  std::function<void()> release_free_memory;
};

// The real attempt: local-network signaling with the session key, or the
// coordinator relay after build_cloud_config; then run_media_client_signaling.
boost::asio::awaitable<network::MediaResult> run_attempt(const SessionInput& input, const Sinks& sinks,
                                                         std::uint64_t connect_timeout_secs,
                                                         network::MediaSessionOptions options);

// The relayed signaling configuration: the account's token and device id,
// the peer's id, a token provider over the shared identity session; installs
// the account's relay servers (set_turn_servers) on the way. Blocking
// identity work runs off the runtime's workers.
boost::asio::awaitable<Result<network::CloudSignalingConfig, std::string>> build_cloud_config(
    std::optional<std::string> coordinator_url, std::optional<std::string> peer_device_id);

// The thread's body.
void video_session_thread(SessionInput input, SessionConfig config);
// Starts the thread (detached). Throws std::system_error when it cannot.
void spawn_session_thread(SessionInput input, SessionConfig config);

// A development override of the local-network retries, read at every start:
// "ATTEMPTS,DELAY_MS" (for example "3,50") shortens them, never lengthens
// them (attempts 1 to 120, delay 0 to 2000 ms); anything else is ignored.
inline constexpr const char* kRetryVariable = "LUMAPHORE_VIDEO_RETRY";
// The timings `text` (the override's value) gives, or none when it is not
// a valid override.
std::optional<SessionTimings> retry_override(std::string_view text);

// The configuration new sessions take (the product's, with the retry
// override when set, unless a test set one).
SessionConfig current_config();

// Session threads currently alive.
int live_session_threads() noexcept;
// Runtimes of ended sessions whose work is gone but whose context still
// waits for the input thread to finish with it (a forwarder that overran).
int parked_runtimes() noexcept;

namespace detail {
// Tests: the configuration of sessions started from now on; none restores
// the product's.
void set_config(std::optional<SessionConfig> config);
}  // namespace detail

}  // namespace lumaphore::engine::session
