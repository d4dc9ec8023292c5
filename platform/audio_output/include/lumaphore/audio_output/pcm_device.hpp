#pragma once

// The device under a queued output, and the queued output itself: a
// playback thread that writes enqueued buffers to the device in order and
// keeps the sound waiting (queued buffers plus what the device holds) under
// a time bound, dropping the oldest buffers beyond it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lumaphore/audio_output/audio_output.hpp"

namespace lumaphore::platform::audio_output {

class PcmDevice {
 public:
  virtual ~PcmDevice() = default;
  // Writes whole frames; waits a short while at most when the device is
  // full. Answers the frames taken (0: no room came within that wait, the
  // output writes again unless it was stopped meanwhile) or a negative
  // error (after which the device recovers on its own or the output drops
  // the buffer).
  virtual std::int64_t write(const std::uint8_t* data, std::uint32_t frames) = 0;
  // Frames written and not yet played.
  virtual std::int64_t queued_frames() = 0;
  // Discards what the device holds.
  virtual void drop() = 0;
};

struct QueuedOutputStats {
  std::uint64_t played_buffers = 0;
  std::uint64_t dropped_buffers = 0;
  // The largest delay (queued buffers plus device) seen before a write.
  std::chrono::microseconds max_delay{0};
};

// How long a stop (or the output's end) waits for a write the device is
// still inside. A device that keeps it longer is given up: the stop returns,
// no buffer-done runs any more, and the device is closed once its write
// returns.
inline constexpr std::chrono::milliseconds kOutputStopLimit{500};

// An output over `device`.
std::unique_ptr<Output> queued_output(std::unique_ptr<PcmDevice> device, StreamFormat format, BufferDone done,
                                      std::chrono::microseconds max_delay = kMaxQueuedAudio,
                                      std::function<void(QueuedOutputStats)> on_stats = {},
                                      std::chrono::milliseconds stop_limit = kOutputStopLimit);

// A device that plays nothing at real-time pace, holding at most `hold`.
std::unique_ptr<PcmDevice> null_device(StreamFormat format,
                                       std::chrono::microseconds hold = std::chrono::milliseconds(40));

}  // namespace lumaphore::platform::audio_output
