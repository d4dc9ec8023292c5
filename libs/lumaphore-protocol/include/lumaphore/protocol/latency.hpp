#pragma once

// Input-to-picture latency: the marker the host puts into H.264 access units,
// the process clock, the host's record of the last applied input and the
// percentile summary used by the statistics.
//
// The marker is an SEI NAL unit with one user-data-unregistered message
// (payload type 5, size 29) whose 16-byte identifier is "LumaphoreLatency":
//
//   00 00 00 01  06  05 1D  "LumaphoreLatency"  01  viewer_us(u64 BE)  host_us(u32 BE)  80
//
// with emulation-prevention bytes inserted after the NAL header.
// `viewer_us` repeats the timestamp_us of the input the frame shows (the
// viewer's wall clock, microseconds since the Unix epoch); `host_us` is the
// delay the host measured on its side, in microseconds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lumaphore/protocol/codec.hpp"

namespace lumaphore::protocol {

inline constexpr std::string_view kLatencyTag = "LumaphoreLatency";
inline constexpr std::uint8_t kLatencyVersion = 1;
inline constexpr std::uint8_t kSeiUserDataUnregistered = 5;
inline constexpr std::uint8_t kLatencyPayloadSize = 29;  // tag, version, u64, u32

struct LatencyMarker {
  std::uint64_t viewer_us = 0;
  std::uint32_t host_us = 0;
  bool operator==(const LatencyMarker&) const = default;
};

// Microseconds since the process clock's origin, a monotonic instant taken
// at the first call (which returns 0 or close to it). Any thread.
std::uint64_t now_us() noexcept;

// The 50th and 95th percentile of microsecond samples, in milliseconds:
// the samples at the indexes nearest 0.5 (n - 1) and 0.95 (n - 1), halves
// rounded up. Sorts `samples` in place; no samples give (0, 0).
struct Percentiles {
  double p50_ms = 0;
  double p95_ms = 0;
  bool operator==(const Percentiles&) const = default;
};
Percentiles percentiles_ms(std::span<std::uint64_t> samples);

// The marker as one NAL unit, four-byte start code included.
Bytes latency_sei_nal(LatencyMarker marker);

// The first marker of an Annex-B access unit that comes before its first
// coded slice, or nullopt. Only the first SEI message of an SEI NAL unit is
// looked at. Never reads outside `access_unit`, never allocates, and stops
// at the first slice so slice data is not scanned.
std::optional<LatencyMarker> find_latency_sei(ByteView access_unit) noexcept;

// Inserts `nal` (start code included) right before the start code of the
// first coded slice (types 1 and 5), or at the end when there is none.
void insert_before_first_slice(Bytes& access_unit, ByteView nal);

// The host's record of the last input it applied: the input's viewer
// timestamp and the now_us value when it was applied. Lock-free; a reader
// racing a writer may pair the new applied time with the old timestamp for
// an instant, which only shifts one measurement.
struct InputMark {
  std::uint64_t viewer_us = 0;
  std::uint64_t applied_us = 0;
  bool operator==(const InputMark&) const = default;
};

class LastInputRecord {
 public:
  // Records an input applied at `applied_us`; a viewer_us of 0 (no
  // timestamp) is ignored.
  void note(std::uint64_t viewer_us, std::uint64_t applied_us) noexcept;
  // The last input when it was applied at most `max_age_us` before
  // `now`; an applied time after `now` counts as age 0.
  std::optional<InputMark> recent(std::uint64_t max_age_us, std::uint64_t now) const noexcept;

 private:
  std::atomic<std::uint64_t> viewer_us_{0};  // 0: nothing recorded yet
  std::atomic<std::uint64_t> applied_us_{0};
};

// The process-wide record, on the now_us clock.
void note_input(std::uint64_t viewer_us) noexcept;
std::optional<InputMark> recent_input_mark(std::uint64_t max_age_us) noexcept;

}  // namespace lumaphore::protocol
