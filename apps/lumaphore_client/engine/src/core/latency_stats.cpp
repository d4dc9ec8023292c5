/*
 * Turns input stamps into latency samples and summarises them as percentiles over a sliding
 * window. Recording reads both clocks, then adds the sample under the lock and now and then gets
 * back a summary to log; live() summarises a shorter window of the same samples. Wall time only
 * measures latency and monotonic time only ages samples, so a wall clock jump cannot expire them.
 */
#include "core/latency_stats.hpp"

#include <vector>

#include "core/log.hpp"
#include "lumaphore/protocol/latency.hpp"

namespace lumaphore::engine::latency_stats {

namespace {
constexpr std::string_view kTarget = "lumaphore_engine::latency_stats";
}

Clock Clock::system() {
  return Clock{
      [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
        return us < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(us);
      },
      [] { return std::chrono::steady_clock::now(); },
  };
}

std::optional<VideoLatency> LatencyWindow::record(std::uint64_t stamp_us, std::uint32_t host_us,
                                                  std::uint64_t now_us, Instant now) {
  // The first test keeps the unsigned subtraction from wrapping when the stamp lies ahead of
  // now_us. A difference of exactly 2'000'000 is kept, 2'000'001 is dropped.
  if (now_us < stamp_us || now_us - stamp_us > kMaxLatencyUs) return std::nullopt;
  samples_.push_back({now_us - stamp_us, host_us, now});
  while (!samples_.empty() && now - samples_.front().at > kKeep) samples_.pop_front();
  // The first accepted sample only starts the interval: with samples at 0 s, 4 s and 10 s, the
  // third returns a summary, and it still covers all three.
  if (!last_log_) {
    last_log_ = now;
    return std::nullopt;
  }
  if (now - *last_log_ < kLogEvery) return std::nullopt;
  last_log_ = now;
  return summary(kKeep, now);
}

std::optional<VideoLatency> LatencyWindow::summary(std::chrono::steady_clock::duration window, Instant now) const {
  std::vector<std::uint64_t> latencies;
  std::vector<std::uint64_t> hosts;
  for (const auto& s : samples_) {
    // Old samples leave only when a new one is recorded, so after a pause in input this test alone
    // keeps them out.
    if (now - s.at <= window) {
      latencies.push_back(s.latency_us);
      hosts.push_back(s.host_us);
    }
  }
  if (latencies.empty()) return std::nullopt;
  const auto count = static_cast<std::uint32_t>(latencies.size());
  const auto lat = protocol::percentiles_ms(latencies);
  const auto host = protocol::percentiles_ms(hosts);
  return VideoLatency{lat.p50_ms, lat.p95_ms, host.p50_ms, count};
}

void LatencyStats::record(std::uint64_t stamp_us, std::uint32_t host_us) {
  const auto now_us = clock_.wall_us();
  const auto now = clock_.now();
  std::optional<VideoLatency> to_log;
  {
    std::lock_guard lock(mutex_);
    to_log = window_.record(stamp_us, host_us, now_us, now);
  }
  // Logged after the lock is released, so a slow file write does not hold up live().
  if (to_log) {
    log::info(kTarget, "input → picture p50 {:.1f} ms p95 {:.1f} ms (host p50 {:.1f} ms), {} inputs",
              to_log->input_to_picture_p50_ms, to_log->input_to_picture_p95_ms, to_log->host_p50_ms,
              to_log->input_count);
  }
}

std::optional<VideoLatency> LatencyStats::live() const {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  return window_.summary(kLiveWindow, now);
}

LatencyStats& stats() {
  static LatencyStats* instance = new LatencyStats();
  return *instance;
}

}  // namespace lumaphore::engine::latency_stats
