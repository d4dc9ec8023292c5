#pragma once

// H.264 decoding in steps: a format from the stream's parameter sets, a
// session on that format with an output callback, then per frame a sample
// (one access unit's NAL units, each led by its 4-byte big-endian length)
// that is decoded under a frame index, and a wait for pending output.
// A stream may number several sequence and picture parameter sets (SPS ids
// 0..31, PPS ids 0..255), and its slices name the PPS they use: the format
// holds every set the stream has given so far, and a set given later (of an
// id the format does not hold) leads the sample of the next picture, where
// the session takes it in by its id.
// Every step answers a status: 0 for success, else the backend's own
// negative error code. Pictures come out as BGRA pixel buffers.
//
// Output: in synchronous mode the callback runs inside decode (or
// wait_for_pending) on the caller's thread; in asynchronous mode on the
// session's own worker thread. Destroying a session (or invalidate) stops
// it: when either returns, no callback runs any more and none is running.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "lumaphore/base/result.hpp"
#include "lumaphore/pixel_buffer/pixel_buffer.hpp"

namespace lumaphore::platform::video_decoder {

using ByteView = std::span<const std::uint8_t>;
using pixel_buffer::PixelBuffer;
using Status = std::int32_t;

// The steps of one frame's way through a decoder, for error reports.
enum class Step : std::uint8_t {
  create_format,   // parameter sets into a decoder configuration
  create_session,  // a decoder on that configuration
  create_block,    // memory for a sample
  fill_block,      // the sample's bytes into that memory
  create_sample,   // the sample with its timing
  decode_frame,    // submitting the sample
  wait_frames,     // waiting for pending output
};

struct StepError {
  Step step;
  Status status;
  bool operator==(const StepError&) const = default;
};

enum class Mode : std::uint8_t { synchronous, asynchronous };

// One call per decoded picture and per frame the decoder failed on.
//   frame_index: the index the sample was decoded under (0 when unknown);
//   status: 0, or the failure of that frame;
//   picture: the picture, borrowed for the call (empty on failure or when
//            the decoder produced nothing for the frame). A callee that
//            keeps it takes its own reference.
using OutputCallback = std::function<void(std::uint64_t frame_index, Status status, const PixelBuffer& picture)>;

// A decoder configuration made from the stream's SPS and PPS.
class Format {
 public:
  virtual ~Format() = default;
};

// One frame ready for decoding.
class Sample {
 public:
  virtual ~Sample() = default;
};

class Session {
 public:
  virtual ~Session() = default;
  // Steps create_block, fill_block, create_sample. `frame_index` is the
  // sample's presentation index (timescale 60, duration 1). Parameter sets
  // may lead the sample's slices (see above).
  virtual Result<std::unique_ptr<Sample>, StepError> make_sample(ByteView length_prefixed,
                                                                 std::uint64_t frame_index) = 0;
  // Step decode_frame. Asynchronous sessions queue the sample and return
  // (waiting only while the worker already holds several frames).
  virtual Status decode(std::unique_ptr<Sample> sample) = 0;
  // Step wait_frames: returns once every frame submitted so far has gone
  // through the output callback.
  virtual Status wait_for_pending() = 0;
  // Stops the session: pending frames are dropped, the worker ends; no
  // callback runs after it returns. Later calls fail.
  virtual void invalidate() = 0;
  // The area (in pixels) the pictures are shown in, 0 x 0 when unknown. A
  // backend may then deliver pictures larger than the area scaled down to
  // fit it, aspect kept (PixelBuffer::source_width/height keep the decoded
  // size); the default delivers every picture at its own size. Any thread;
  // pictures converted after the call follow it.
  virtual void show_in(std::uint32_t width, std::uint32_t height) {
    (void)width;
    (void)height;
  }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // What decodes, as the log names it (e.g. "FFmpeg libavcodec software decode").
  virtual std::string_view name() const = 0;
  // Step create_format: every SPS and every PPS (NAL units without start
  // code or length), at least one of each, SPS ids distinct, PPS ids
  // distinct.
  virtual Result<std::shared_ptr<const Format>, Status> create_format(std::span<const ByteView> sps,
                                                                     std::span<const ByteView> pps) = 0;
  // Step create_session.
  virtual Result<std::unique_ptr<Session>, Status> create_session(std::shared_ptr<const Format> format, Mode mode,
                                                                 OutputCallback output) = 0;
  // Does ahead of any stream, once per process, what the first session
  // would otherwise do at the stream's first keyframe (a software decoder
  // sets up its code tables then). Nothing by default; any thread.
  virtual void prepare() {}
};

// Frames an asynchronous session holds before decode waits for room: few,
// so that a decoder falling behind shows as backlog in the engine's queue.
inline constexpr std::size_t kMaxFramesInWorker = 2;

}  // namespace lumaphore::platform::video_decoder
