/*
 * Hands decoded pictures to the shell and measures how long each takes to reach the screen's copy.
 * A picture goes from decode_and_publish to the registered publisher, or to one looked up by
 * symbol name. Timing runs beside it as decoded, then marked, then copied, the last two reported
 * by the shell through the C functions at the end. DisplayWindow does the bookkeeping without a
 * lock, and DisplayTiming adds the mutex and the clock. Both process-wide instances are created on
 * first use and never destroyed.
 */
#include "media/publication.hpp"

#include <vector>

#include "core/log.hpp"
#include "lumaphore/engine/texture.h"
#include "lumaphore/protocol/latency.hpp"

namespace lumaphore::engine::media {

namespace {

constexpr std::string_view kTextureTarget = "lumaphore_engine::apple_texture";
constexpr std::string_view kTimingTarget = "lumaphore_engine::display_timing";

// Zero when the times are equal or reversed: a negative difference cast to unsigned would become a
// huge duration and spoil the percentiles. Fractions are cut off, so 1,999 ns gives 1.
std::uint64_t micros(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

// ---- display timing ----

void DisplayWindow::decoded(Instant received, Instant dequeued, Instant now) {
  // Bounds the queue when the shell marks nothing: the 33rd record pushes out the oldest.
  if (pending_.size() >= kMaxPendingRecords) pending_.pop_front();
  pending_.push_back({received, dequeued, now});
}

// Records are matched by order alone: a mark takes the oldest pending one. A mark with nothing
// pending changes nothing.
void DisplayWindow::marked(Instant now) {
  if (pending_.empty()) return;
  const Record record = pending_.front();
  pending_.pop_front();
  // The previous frame was announced but never copied, so this one replaces it. Marks for A and B
  // followed by one copy give one replaced frame and one sample, B's.
  if (marked_ && !marked_copied_) replaced_.push_back(now);
  marked_.emplace(record, now);
  marked_copied_ = false;
}

std::optional<VideoDisplayTiming> DisplayWindow::copied(Instant now) {
  // A repeated copy of the same frame adds no second sample.
  if (!marked_ || marked_copied_) return std::nullopt;
  marked_copied_ = true;
  const auto& [r, at] = *marked_;
  // With arrival at 0 ms, dequeue at 2, decode at 7, mark at 8 and copy at 12, the stretches are
  // 2000, 5000, 1000 and 4000 us, and the total 12000.
  samples_.push_back({micros(r.received, r.dequeued), micros(r.dequeued, r.decoded), micros(r.decoded, at),
                      micros(at, now), micros(r.received, now), now});
  while (!samples_.empty() && now - samples_.front().copied_at > kTimingKeep) samples_.pop_front();
  while (!replaced_.empty() && now - replaced_.front() > kTimingKeep) replaced_.pop_front();
  // The first copy only starts the interval, so the first summary covers a full ten seconds.
  if (!last_log_) {
    last_log_ = now;
    return std::nullopt;
  }
  if (now - *last_log_ < kTimingLogEvery) return std::nullopt;
  last_log_ = now;
  return summary(kTimingKeep, now);
}

// Entries are pruned only when a new sample arrives, so ages are checked again here. A window
// longer than kTimingKeep would find nothing more.
std::optional<VideoDisplayTiming> DisplayWindow::summary(std::chrono::steady_clock::duration window,
                                                         Instant now) const {
  std::vector<std::uint64_t> queue, decode, main, copy, total;
  for (const auto& s : samples_) {
    if (now - s.copied_at > window) continue;
    queue.push_back(s.queue_us);
    decode.push_back(s.decode_us);
    main.push_back(s.main_us);
    copy.push_back(s.copy_us);
    total.push_back(s.total_us);
  }
  // No copied picture means no summary, even if frames were replaced; the percentiles below never
  // get an empty list.
  if (total.empty()) return std::nullopt;
  std::uint32_t replaced = 0;
  for (const auto at : replaced_) {
    if (now - at <= window) ++replaced;
  }
  const auto q = protocol::percentiles_ms(queue);
  const auto d = protocol::percentiles_ms(decode);
  const auto m = protocol::percentiles_ms(main);
  const auto c = protocol::percentiles_ms(copy);
  const auto t = protocol::percentiles_ms(total);
  // Filled by position: the order must match the fields of VideoDisplayTiming.
  return VideoDisplayTiming{q.p50_ms, d.p50_ms, m.p50_ms,  m.p95_ms, c.p50_ms,
                            c.p95_ms, t.p50_ms, t.p95_ms, replaced, static_cast<std::uint32_t>(total.size())};
}

void DisplayTiming::decoded(Instant received, Instant dequeued) {
  // The clock is read before the lock, so waiting for the mutex does not count as decode time.
  const auto now = now_();
  std::lock_guard lock(mutex_);
  window_.decoded(received, dequeued, now);
}

void DisplayTiming::marked() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  window_.marked(now);
}

void DisplayTiming::copied() {
  const auto now = now_();
  // Taken under the lock but logged after it, so a slow log does not hold up the threads reporting
  // decoded or marked frames.
  std::optional<VideoDisplayTiming> to_log;
  {
    std::lock_guard lock(mutex_);
    to_log = window_.copied(now);
  }
  if (to_log) {
    log::info(kTimingTarget,
              "display path p50: queue {:.1f} ms, decode {:.1f} ms, main {:.1f} ms, copy {:.1f} ms; total p50 {:.1f} "
              "ms p95 {:.1f} ms; {} shown, {} replaced",
              to_log->queue_p50_ms, to_log->decode_p50_ms, to_log->main_p50_ms, to_log->ui_copy_p50_ms,
              to_log->total_p50_ms, to_log->total_p95_ms, to_log->shown_frames, to_log->replaced_frames);
  }
}

std::optional<VideoDisplayTiming> DisplayTiming::live() const {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  return window_.summary(kTimingLiveWindow, now);
}

// ---- publication ----

void Publication::decode_and_publish(PixelBuffer picture) {
  // Counts every picture, while frames_published counts only those handed on; the difference is
  // the pictures released for want of a publisher.
  state_.frames_decoded.fetch_add(1);
  // The stream's size, also when the picture was scaled to where it is shown.
  state_.set_frame_size(picture.source_width(), picture.source_height());
  // Loaded anew for each picture, so a publisher registered later takes over from the fallback,
  // even after a failed lookup.
  Publisher publisher = publisher_.load();
  if (publisher == nullptr) {
    // One lookup per process, found or not, which also keeps the warning from repeating with every
    // frame. call_once makes the plain resolved_ visible to each thread that passes it.
    std::call_once(resolve_once_, [this] {
      resolved_ = reinterpret_cast<Publisher>(symbols_.find(kFallbackPublisher));
      if (resolved_ == nullptr) {
        log::warn(kTextureTarget, "lumaphore_texture_publish not found — is VideoTexturePlugin linked?");
      }
    });
    publisher = resolved_;
  }
  if (publisher == nullptr) return;  // the picture is released here
  state_.frames_published.fetch_add(1);
  // release() gives up our reference; from here the publisher owns it.
  publisher(picture.release());
}

DisplayTiming& shared_display_timing() {
  static DisplayTiming* timing = new DisplayTiming();  // lives for the process
  return *timing;
}

Publication& publication() {
  static Publication* p = new Publication(video_state(), platform::symbols::process_symbols());
  return *p;
}

}  // namespace lumaphore::engine::media

extern "C" {

// The last registration wins; a null publisher brings the symbol lookup back into use.
LUMAPHORE_ENGINE_EXPORT void lumaphore_register_texture_publisher(LumaphoreTexturePublisher publisher) noexcept {
  lumaphore::engine::media::publication().register_publisher(publisher);
}

LUMAPHORE_ENGINE_EXPORT void lumaphore_texture_marked(void) noexcept {
  lumaphore::engine::media::shared_display_timing().marked();
}

LUMAPHORE_ENGINE_EXPORT void lumaphore_texture_copied(void) noexcept {
  lumaphore::engine::media::shared_display_timing().copied();
}

// Width and height are stored as one atomic value, so the decoder cannot read the width of one
// size with the height of another.
LUMAPHORE_ENGINE_EXPORT void lumaphore_texture_shown_in(uint32_t width, uint32_t height) noexcept {
  lumaphore::engine::media::publication().set_display_area(width, height);
}

}  // extern "C"
