#pragma once

// The decode pipeline: every access unit of the session's video track is
// copied into one process-wide queue, and a single decode thread feeds it to
// the H.264 decoder. Decoded pictures go to the publication with their
// frame's timing; the pipeline rebuilds the decoder when a parameter set
// changes, when decoding fails, when the queue falls behind, when pictures
// stop coming or when the user interface asks, then waits for a keyframe
// and asks the host for one.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/video_state.hpp"
#include "lumaphore/network/h264_receiver.hpp"
#include "lumaphore/protocol/latency.hpp"
#include "lumaphore/video_decoder/video_decoder.hpp"

namespace lumaphore::engine::media {

namespace vd = platform::video_decoder;
using pixel_buffer::PixelBuffer;
using Instant = std::chrono::steady_clock::time_point;
using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// Access units waiting for the decode thread at most; beyond, the waiting
// ones are dropped and the decoder restarts at the next keyframe.
inline constexpr std::size_t kMaxQueuedFrames = 256;
// Frames queued behind the one being taken that trigger a restart.
inline constexpr std::uint64_t kFramesBehindLimit = 16;
// Frames in a row without a new picture that trigger a restart.
inline constexpr std::uint32_t kNoPictureLimit = 30;
// Submitted frames waiting for their picture at most.
inline constexpr std::size_t kMaxInFlight = 64;
// Restarts logged one by one; later only every hundredth.
inline constexpr std::uint64_t kRestartsLogged = 20;

// ---- NAL units ----

// Annex-B (when it starts with a start code) or 4-byte length-prefixed
// NAL units of an access unit, as views into it.
std::vector<ByteView> split_nal_units(ByteView access_unit);
// The NAL type after every 00 00 01 in the access unit, in order, written
// as "[7, 8, 5]".
std::string nal_types_text(ByteView access_unit);

// ---- frames and their completion ----

struct QueuedFrame {
  Bytes bytes;
  Instant arrival;
  std::uint64_t generation = 0;
};

// What a decoded frame records: the display-timing "decoded" step and,
// with a latency marker, the input-to-picture sample.
struct Completion {
  std::optional<protocol::LatencyMarker> marker;
  Instant arrival;
  Instant dequeued;
};

struct InFlight {
  Completion completion;
  std::uint64_t frame_index = 0;
  Instant submitted;
};

// What the pipeline calls outside itself. Every member is required.
struct PipelineHooks {
  VideoState* state = nullptr;
  vd::Backend* backend = nullptr;
  // The output sink of every decoder; owns the reference it is given.
  std::function<void(PixelBuffer)> publish;
  // The display-timing step of a decoded frame, just before publication.
  std::function<void(Instant arrival, Instant dequeued)> decoded;
  std::function<void(std::uint64_t viewer_us, std::uint32_t host_us)> record_latency;
  std::function<void()> request_keyframe;
  // Reads an environment variable (null when unset).
  std::function<const char*(const char*)> getenv;
  std::function<Instant()> now;
  std::function<void(std::string_view)> log_info;
  std::function<void(std::string_view)> log_warn;
  // Where the pictures are shown (width, height; 0 x 0 unknown), handed to
  // the decoder before each frame. Optional: without it pictures come at
  // their own size.
  std::function<std::pair<std::uint32_t, std::uint32_t>()> display_area;
};

// Shared by the decode thread, the decoder's output callback and the decoder.
class CallbackState {
 public:
  explicit CallbackState(const PipelineHooks& hooks) : hooks_(hooks) {}

  // Adds an entry; a full list first loses its oldest (its completion does not run).
  void push(InFlight entry);
  // The first entry with this index, removed; nothing when there is none.
  std::optional<InFlight> take(std::uint64_t frame_index);
  void clear();
  std::size_t size() const;

  // The decoder's output callback (the trampoline).
  void on_output(std::uint64_t frame_index, vd::Status status, const PixelBuffer& picture);

  std::atomic<std::uint64_t> last_latency_us{0};
  std::atomic<std::int32_t> last_error{0};

 private:
  const PipelineHooks& hooks_;
  mutable std::mutex mutex_;
  std::deque<InFlight> in_flight_;
};

// The parameter sets a stream has given, the latest of each id (a stream
// may use several: its slices name the PPS they use, each PPS its SPS).
struct ParameterSets {
  struct Set {
    Bytes bytes;
    bool handed = false;  // the current session has it
  };
  std::array<std::optional<Set>, network::kSeqParameterSetIds> sps;
  std::array<std::optional<Set>, network::kPicParameterSetIds> pps;

  // At least one SPS and one PPS.
  bool complete() const;
  // The session has every set now.
  void all_handed();
};

// One decoder: the stream's parameter sets, the session made from them and
// its callback state. The session's format holds every set known when it
// was made; a set of a new id goes to it ahead of the next picture's slices,
// and only a known id given other bytes makes a new session.
struct H264Decoder {
  ParameterSets parameter_sets;
  std::shared_ptr<CallbackState> callback_state;
  std::shared_ptr<const vd::Format> format;
  std::unique_ptr<vd::Session> session;
  std::uint64_t frame_index = 0;
  bool asynchronous = true;

  // Ends the session (joining its worker, so no callback outlives it) and
  // drops the in-flight entries; the parameter sets stay for the next one.
  void end_session();
  // Ends the session and forgets the parameter sets.
  void teardown();
  ~H264Decoder() { teardown(); }
};

class DecodePipeline {
 public:
  // With `own_thread` the first queued frame starts the decode thread;
  // without, frames wait until step() takes them (tests).
  DecodePipeline(PipelineHooks hooks, bool own_thread);
  ~DecodePipeline();
  DecodePipeline(const DecodePipeline&) = delete;
  DecodePipeline& operator=(const DecodePipeline&) = delete;

  // Copies the access unit into the queue, tagged with the session
  // generation. Never blocks (beyond the queue's own lock).
  void queue_for_decode(std::uint64_t generation, ByteView access_unit);
  // Takes one queued frame and runs it through the loop; false when none waits.
  bool step();
  // One turn of the decode loop on a frame taken from the queue.
  void process(QueuedFrame frame);
  // Empties the decoder slot (a session stop).
  void drop_decoder();

  std::uint64_t restart_count() const { return restarts_; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }
  std::uint64_t overflow_drops() const { return overflow_drops_.load(); }
  std::uint64_t stale_drops() const { return stale_drops_; }
  // The current decoder's in-flight entries (0 without a decoder).
  std::size_t in_flight() const;
  std::optional<std::uint64_t> frame_index() const;

 private:
  void run();
  void restart(const std::string& reason);
  // Steps 9 to 13 under the decoder lock; answers the error text.
  std::optional<std::string> decode_locked(const QueuedFrame& frame, Completion completion);
  void check_stall();

  PipelineHooks hooks_;
  const bool own_thread_;

  // The queue.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<QueuedFrame> queue_;
  std::atomic<bool> overflowed_{false};
  std::atomic<std::uint64_t> overflow_drops_{0};
  std::uint64_t overflow_unreported_ = 0;  // under queue_mutex_
  std::once_flag thread_started_;
  std::thread thread_;
  bool stopping_ = false;  // under queue_mutex_ (destruction of a test pipeline)

  // The decoder slot.
  mutable std::mutex decoder_mutex_;
  std::optional<H264Decoder> decoder_;

  // Decode-thread state.
  bool waiting_for_keyframe_ = false;
  std::uint32_t frames_since_keyframe_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint32_t no_picture_count_ = 0;
  std::uint64_t last_decoded_ = 0;
  std::uint64_t stale_drops_ = 0;
};

}  // namespace lumaphore::engine::media
