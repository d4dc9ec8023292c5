#pragma once

// Input-to-picture latency: samples recorded for decoded frames that carried
// the host's latency marker, kept for 10 s; the user interface reads the
// summary of the last 3 s, and a 10-second summary is logged at most every
// 10 s.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "lumaphore/engine/boundary.hpp"

namespace lumaphore::engine::latency_stats {

using boundary::VideoLatency;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint64_t kMaxLatencyUs = 2'000'000;
inline constexpr std::chrono::seconds kKeep{10};
inline constexpr std::chrono::seconds kLogEvery{10};
inline constexpr std::chrono::seconds kLiveWindow{3};

// Wall clock (UNIX microseconds, 0 before 1970) and monotonic clock.
struct Clock {
  std::function<std::uint64_t()> wall_us;
  std::function<Instant()> now;
  static Clock system();
};

class LatencyWindow {
 public:
  // Records one sample at `now_us` (wall) / `now` (monotonic). Returns the
  // 10-second summary when it is time to log one.
  std::optional<VideoLatency> record(std::uint64_t stamp_us, std::uint32_t host_us, std::uint64_t now_us,
                                     Instant now);
  std::optional<VideoLatency> summary(std::chrono::steady_clock::duration window, Instant now) const;
  std::size_t size() const { return samples_.size(); }

 private:
  struct Sample {
    std::uint64_t latency_us;
    std::uint64_t host_us;
    Instant at;
  };
  std::deque<Sample> samples_;
  std::optional<Instant> last_log_;
};

// The process-wide window behind a lock, on an injectable clock.
class LatencyStats {
 public:
  explicit LatencyStats(Clock clock = Clock::system()) : clock_(std::move(clock)) {}
  // Logs "input → picture ..." at info level when the 10-second rule says so.
  void record(std::uint64_t stamp_us, std::uint32_t host_us);
  std::optional<VideoLatency> live() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  LatencyWindow window_;
};

// The one instance of the process (system clock).
LatencyStats& stats();
inline void record(std::uint64_t stamp_us, std::uint32_t host_us) { stats().record(stamp_us, host_us); }
inline std::optional<VideoLatency> live() { return stats().live(); }

}  // namespace lumaphore::engine::latency_stats
