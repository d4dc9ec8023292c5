#pragma once

// The process-wide state of the engine's one video session and its picture
// counters. Everything starts at zero (idle, no picture, no flag) and the
// counters are never reset.
//
// Session state and generation share one atomic word (generation in the
// upper 56 bits, state in the low 8) written by compare-and-swap, so a
// stale session thread's state write can never land between a newer start's
// or stop's raise of the generation and its state write.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "lumaphore/engine/boundary.hpp"

namespace lumaphore::engine {

using boundary::VideoFrameSize;
using boundary::VideoSessionState;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class VideoState {
 public:
  // ---- session state and generation ----
  // The state the user interface polls; a stored byte outside the enum reads as idle.
  VideoSessionState session_state() const noexcept;
  std::uint64_t session_generation() const noexcept;
  // Raises the generation by one and sets the state, in one step; returns
  // the new generation. The stop uses idle, the start running (its result is
  // the generation of the session thread it starts).
  std::uint64_t advance(VideoSessionState state) noexcept;
  // Sets the state only while the generation is still `generation`; returns
  // whether it did.
  bool set_state_if_current(std::uint64_t generation, VideoSessionState state) noexcept;

  // ---- cancel flag of the running session ----
  // Stores a fresh flag (false), dropping the one it replaces, and returns it.
  CancelFlag install_cancel_flag();
  // Takes the flag out of the slot (leaving it empty) and raises it.
  void cancel_current();

  // ---- picture ----
  void set_frame_size(std::uint32_t width, std::uint32_t height) noexcept;
  void clear_frame_size() noexcept;
  std::optional<VideoFrameSize> frame_size() const noexcept;

  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> frames_decoded{0};
  std::atomic<std::uint64_t> frames_published{0};
  // Set by video_recover; the decode thread takes it (exchange(false)).
  std::atomic<bool> reset_decoder{false};
  // Access units queued and not yet taken by the decode thread.
  std::atomic<std::uint64_t> decode_backlog{0};

  void set_decode_latency_us(std::uint64_t us);
  std::uint64_t decode_latency_us() const;

 private:
  static constexpr unsigned kStateBits = 8;
  std::atomic<std::uint64_t> session_{0};  // generation << 8 | state
  std::mutex cancel_mutex_;
  CancelFlag cancel_;
  std::atomic<std::uint64_t> frame_size_{0};  // width << 32 | height; 0 = no picture
  mutable std::mutex latency_mutex_;
  std::uint64_t decode_latency_us_ = 0;
};

// The one video state of the process.
VideoState& video_state();

}  // namespace lumaphore::engine
