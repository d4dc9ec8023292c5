#pragma once

// Decoder pictures (any YUV layout FFmpeg gives) into BGRA pixel buffers of
// a pool that follows the picture size. Large pictures are converted in
// horizontal bands on several threads; each band has its own scaler and
// every pixel is converted on its own (no scaling), so the bands give the
// same picture as one pass.

#include <memory>
#include <vector>

#include "lumaphore/pixel_buffer/pixel_buffer.hpp"

struct AVFrame;
struct SwsContext;

namespace lumaphore::platform::video_decoder {

class BgraConverter {
 public:
  // `threads`: bands converted at once (1: all on the caller's thread).
  explicit BgraConverter(int threads = 1) : threads_(threads < 1 ? 1 : threads) {}
  ~BgraConverter();
  BgraConverter(const BgraConverter&) = delete;
  BgraConverter& operator=(const BgraConverter&) = delete;

  // Empty when the picture cannot be converted or memory is short.
  pixel_buffer::PixelBuffer convert(const AVFrame& frame);

 private:
  struct Band {
    SwsContext* sws = nullptr;
    int y = 0;
    int height = 0;
  };
  bool configure(const AVFrame& frame, int colorspace);
  void clear();

  const int threads_;
  std::vector<Band> bands_;
  int chroma_shift_ = 0;  // rows of a chroma plane per luma row, as a shift
  int width_ = 0;
  int height_ = 0;
  int format_ = -1;
  int colorspace_ = -1;
  int range_ = -1;
  std::unique_ptr<pixel_buffer::PixelBufferPool> pool_;
};

}  // namespace lumaphore::platform::video_decoder
