#pragma once

// Decoded pictures leave the engine here: each is counted, its size
// recorded, and it is handed to the frame publisher the shell registered.
// The shell reports back when it announced a new frame ("marked") and when
// its toolkit copied the picture for drawing ("copied"); the display timing
// measures five stretches from the access unit's arrival to that copy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/video_state.hpp"
#include "lumaphore/engine/boundary.hpp"
#include "lumaphore/pixel_buffer/pixel_buffer.hpp"
#include "lumaphore/platform/symbols/resolver.hpp"

namespace lumaphore::engine::media {

using boundary::VideoDisplayTiming;
using pixel_buffer::PixelBuffer;
using Instant = std::chrono::steady_clock::time_point;

// The shell's frame callback: takes one picture with a reference it owns.
using Publisher = void (*)(LumaphorePixelBuffer*);

inline constexpr const char* kFallbackPublisher = "lumaphore_texture_publish";

// ---- display timing ----

inline constexpr std::size_t kMaxPendingRecords = 32;
inline constexpr std::chrono::seconds kTimingKeep{10};
inline constexpr std::chrono::seconds kTimingLogEvery{10};
inline constexpr std::chrono::seconds kTimingLiveWindow{3};

class DisplayWindow {
 public:
  void decoded(Instant received, Instant dequeued, Instant now);
  void marked(Instant now);
  // Answers the 10-second summary when it is time to log one.
  std::optional<VideoDisplayTiming> copied(Instant now);
  std::optional<VideoDisplayTiming> summary(std::chrono::steady_clock::duration window, Instant now) const;
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Record {
    Instant received, dequeued, decoded;
  };
  struct Sample {
    std::uint64_t queue_us, decode_us, main_us, copy_us, total_us;
    Instant copied_at;
  };
  std::deque<Record> pending_;
  std::optional<std::pair<Record, Instant>> marked_;
  bool marked_copied_ = false;
  std::deque<Sample> samples_;
  std::deque<Instant> replaced_;
  std::optional<Instant> last_log_;
};

// The window behind a lock, on an injectable clock.
class DisplayTiming {
 public:
  explicit DisplayTiming(std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}
  void decoded(Instant received, Instant dequeued);
  void marked();
  void copied();  // logs the 10-second summary when due
  std::optional<VideoDisplayTiming> live() const;

 private:
  std::function<Instant()> now_;
  mutable std::mutex mutex_;
  DisplayWindow window_;
};

// ---- publication ----

class Publication {
 public:
  Publication(VideoState& state, platform::symbols::SymbolResolver& symbols) : state_(state), symbols_(symbols) {}

  void register_publisher(Publisher publisher) { publisher_.store(publisher); }
  // Counts the picture, records its size and hands it on; without any
  // publisher the picture is released.
  void decode_and_publish(PixelBuffer picture);
  // Where the shell shows the pictures, in device pixels (0 x 0: unknown);
  // the decoder converts larger pictures straight to that size.
  void set_display_area(std::uint32_t width, std::uint32_t height) noexcept {
    display_area_.store(static_cast<std::uint64_t>(width) << 32 | height, std::memory_order_relaxed);
  }
  std::pair<std::uint32_t, std::uint32_t> display_area() const noexcept {
    const std::uint64_t area = display_area_.load(std::memory_order_relaxed);
    return {static_cast<std::uint32_t>(area >> 32), static_cast<std::uint32_t>(area)};
  }

 private:
  VideoState& state_;
  platform::symbols::SymbolResolver& symbols_;
  std::atomic<Publisher> publisher_{nullptr};
  std::atomic<std::uint64_t> display_area_{0};  // width << 32 | height
  std::once_flag resolve_once_;
  Publisher resolved_ = nullptr;
};

// The process-wide instances.
DisplayTiming& shared_display_timing();
Publication& publication();

}  // namespace lumaphore::engine::media
