#pragma once

// The Linux decoder: FFmpeg's H.264 decoder (libavcodec) in low-delay mode
// with slice threads, pictures converted to BGRA with libswscale into
// pooled pixel buffers (scaled down in the same pass to the area given to
// Session::show_in when the picture is larger). An avcC record tells the
// decoder of the 4-byte lengths, so samples go in as they are; the format's
// parameter sets lead the first sample, in band. A sample's frame index is
// its presentation time, which comes back with its picture.

#include <memory>

#include "lumaphore/video_decoder/video_decoder.hpp"

namespace lumaphore::platform::video_decoder {

struct FfmpegOptions {
  // Decoder threads (slice threads); 0 lets FFmpeg pick one per core.
  // The BGRA conversion of large pictures runs in as many bands (0: one per
  // core, at most 4).
  int threads = 0;
};

std::unique_ptr<Backend> ffmpeg_backend(FfmpegOptions options = {});

// The process-wide backend with default options.
Backend& system_decoder();

}  // namespace lumaphore::platform::video_decoder
