#pragma once

// Sound output shaped like an output queue: a new output for one stream
// format with a buffer-done callback; buffers allocated from the output,
// filled by the caller and enqueued; start, stop and dispose (destruction).
// Statuses are 0 for success, else a negative error code.
//
// Buffer-done runs on the output's own thread, once for each enqueued
// buffer that was played or dropped, never while enqueue runs on the
// caller's thread and never after stop has returned. Destroying an output
// stops it and frees its buffers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"

namespace lumaphore::platform::audio_output {

// Interleaved signed 16-bit little-endian samples.
struct StreamFormat {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bytes_per_frame() const { return 2 * channels; }
  bool operator==(const StreamFormat&) const = default;
};

struct Buffer {
  std::uint8_t* data = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t size = 0;  // bytes to play; set by the caller before enqueue
};

using BufferDone = std::function<void(Buffer* buffer)>;

class Output {
 public:
  virtual ~Output() = default;
  virtual Result<Buffer*, std::int32_t> allocate_buffer(std::uint32_t capacity) = 0;
  // Queues the buffer's `size` bytes (whole frames; a trailing part frame is not played).
  virtual std::int32_t enqueue(Buffer* buffer) = 0;
  virtual std::int32_t start() = 0;
  // Stops at once; queued buffers are dropped without their done callback.
  virtual void stop() = 0;
};

class OutputFactory {
 public:
  virtual ~OutputFactory() = default;
  // What plays, as the log names it (e.g. "ALSA output").
  virtual std::string_view name() const = 0;
  virtual Result<std::unique_ptr<Output>, std::int32_t> new_output(StreamFormat format, BufferDone done) = 0;
};

// Sound queued at most (device buffer included) before the oldest is dropped.
inline constexpr std::chrono::milliseconds kMaxQueuedAudio{150};

// ALSA on `device` (S16_LE, small period and buffer, recovery after an
// underrun).
std::unique_ptr<OutputFactory> alsa_outputs(std::string device = "default");
// A device that plays nothing at real-time pace.
std::unique_ptr<OutputFactory> null_outputs();
// The outputs of `outputs`; where one cannot be opened (no sound device),
// one of `stand_in` instead, said once in the log. The name is that of what
// made the latest output: the stand-in's with " (no sound device)", or, once
// a device opens again, the device's. Fails only when both fail.
std::unique_ptr<OutputFactory> with_stand_in(std::unique_ptr<OutputFactory> outputs,
                                             std::unique_ptr<OutputFactory> stand_in);
// ALSA "default" with the null output standing in.
OutputFactory& system_outputs();

}  // namespace lumaphore::platform::audio_output
