#pragma once

// Decoder pictures (any YUV layout FFmpeg gives) into BGRA pixel buffers of
// a pool that follows the picture size.

#include <memory>

#include "lumaphore/pixel_buffer/pixel_buffer.hpp"

struct AVFrame;
struct SwsContext;

namespace lumaphore::platform::video_decoder {

class BgraConverter {
 public:
  BgraConverter() = default;
  ~BgraConverter();
  BgraConverter(const BgraConverter&) = delete;
  BgraConverter& operator=(const BgraConverter&) = delete;

  // Empty when the picture cannot be converted or memory is short.
  pixel_buffer::PixelBuffer convert(const AVFrame& frame);

 private:
  SwsContext* sws_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int format_ = -1;
  int colorspace_ = -1;
  int range_ = -1;
  std::unique_ptr<pixel_buffer::PixelBufferPool> pool_;
};

}  // namespace lumaphore::platform::video_decoder
