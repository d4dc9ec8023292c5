#pragma once

// Decoder pictures (any YUV layout FFmpeg gives) into BGRA pixel buffers of
// a pool that follows the output size.
//
// A picture is converted at its own size, or, when the caller gives the
// area it is shown in and the picture is larger, converted and scaled down
// in one pass to the largest size of its aspect ratio that fits there: a
// view showing it then draws it 1:1 instead of scaling the full-size BGRA
// picture again. The scaled picture records the size it was made from.
//
// Large pictures of an even height at their own size are converted in
// horizontal bands on several threads; each band has its own scaler and
// every pixel is converted on its own (no scaling), so the bands give the
// same picture as one pass. The caller's thread converts the first band;
// the others go to threads that the converter starts with its first banded
// picture and keeps for the next ones (starting threads for every picture
// costs more processor time than the bands save). Scaled pictures are
// scaled in YUV first, then converted at the small size, on the caller's
// thread.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumaphore/pixel_buffer/pixel_buffer.hpp"

struct AVFrame;
struct SwsContext;

namespace lumaphore::platform::video_decoder {

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The size a `picture` is delivered at inside `area`: its own size when it
// fits (or the area is empty), else the largest size of its aspect ratio
// that fits, each side rounded to the nearest pixel and at least 1; when
// both sides are 64 or more, each is then moved to an even length (the
// nearer one that fits), which converts several times faster.
PictureSize fitted_size(PictureSize picture, PictureSize area);

class BgraConverter {
 public:
  // `threads`: bands converted at once (1: all on the caller's thread).
  explicit BgraConverter(int threads = 1);
  ~BgraConverter();
  BgraConverter(const BgraConverter&) = delete;
  BgraConverter& operator=(const BgraConverter&) = delete;

  // Empty when the picture cannot be converted or memory is short. `area`:
  // where the picture is shown (0 x 0: unknown, the picture's own size).
  pixel_buffer::PixelBuffer convert(const AVFrame& frame, PictureSize area = {});

 private:
  struct Band {
    SwsContext* sws = nullptr;
    int y = 0;
    int height = 0;
  };
  class BandThreads;
  bool configure(const AVFrame& frame, int colorspace, PictureSize out);
  void clear();

  const int threads_;
  std::unique_ptr<BandThreads> band_threads_;
  // Scaled pictures: the YUV scaler and the scaled YUV picture.
  SwsContext* shrink_ = nullptr;
  std::array<std::uint8_t*, 4> small_{};
  std::array<int, 4> small_stride_{};
  std::vector<Band> bands_;
  int chroma_shift_ = 0;  // rows of a chroma plane per luma row, as a shift
  int width_ = 0;
  int height_ = 0;
  PictureSize out_;
  bool scaled_ = false;
  int format_ = -1;
  int colorspace_ = -1;
  int range_ = -1;
  std::unique_ptr<pixel_buffer::PixelBufferPool> pool_;
};

}  // namespace lumaphore::platform::video_decoder
