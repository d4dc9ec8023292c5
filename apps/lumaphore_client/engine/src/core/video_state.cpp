/*
 * Holds the video session's shared state in atomics and two short locks. A start or stop calls
 * advance, which raises the generation; a session thread passes the generation it was started with
 * to set_state_if_current, which refuses once a newer advance has run. Cancelling works beside
 * this, through a flag shared with whoever installed it.
 */
#include "core/video_state.hpp"

#include <utility>

namespace lumaphore::engine {

namespace {
constexpr std::uint64_t kStateMask = 0xff;
}

VideoSessionState VideoState::session_state() const noexcept {
  const auto index = static_cast<std::int32_t>(session_.load() & kStateMask);
  return boundary::enum_from_index<VideoSessionState>(index).value_or(VideoSessionState::idle);
}

std::uint64_t VideoState::session_generation() const noexcept { return session_.load() >> kStateBits; }

std::uint64_t VideoState::advance(VideoSessionState state) noexcept {
  auto word = session_.load();
  std::uint64_t next_generation = 0;
  do {
    // Worked out again after each failed exchange, which reloads word, so two concurrent callers
    // get different generations. From generation 4 in any state, the new word is 5 << 8 with the
    // new state in the low byte.
    next_generation = (word >> kStateBits) + 1;
  } while (!session_.compare_exchange_weak(word, next_generation << kStateBits | static_cast<std::uint64_t>(state)));
  return next_generation;
}

bool VideoState::set_state_if_current(std::uint64_t generation, VideoSessionState state) noexcept {
  auto word = session_.load();
  do {
    if ((word >> kStateBits) != generation) return false;
  } while (!session_.compare_exchange_weak(word, generation << kStateBits | static_cast<std::uint64_t>(state)));
  return true;
}

CancelFlag VideoState::install_cancel_flag() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  CancelFlag replaced;
  {
    std::lock_guard lock(cancel_mutex_);
    replaced = std::exchange(cancel_, flag);
  }
  return flag;
}

void VideoState::cancel_current() {
  CancelFlag taken;
  {
    std::lock_guard lock(cancel_mutex_);
    taken = std::move(cancel_);
    cancel_.reset();
  }
  if (taken) taken->store(true);
}

void VideoState::set_frame_size(std::uint32_t width, std::uint32_t height) noexcept {
  // Both sizes go into one word, so a reader never pairs a new width with an old height. A size of
  // 0 by 0 reads back as no picture.
  frame_size_.store(static_cast<std::uint64_t>(width) << 32 | height);
}

void VideoState::clear_frame_size() noexcept { frame_size_.store(0); }

std::optional<VideoFrameSize> VideoState::frame_size() const noexcept {
  const auto word = frame_size_.load();
  if (word == 0) return std::nullopt;
  return VideoFrameSize{static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word)};
}

void VideoState::set_decode_latency_us(std::uint64_t us) {
  std::lock_guard lock(latency_mutex_);
  decode_latency_us_ = us;
}

std::uint64_t VideoState::decode_latency_us() const {
  std::lock_guard lock(latency_mutex_);
  return decode_latency_us_;
}

VideoState& video_state() {
  static VideoState* state = new VideoState();  // lives for the process, never destroyed
  return *state;
}

}  // namespace lumaphore::engine
