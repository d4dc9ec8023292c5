#include "bgra_converter.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace lumaphore::platform::video_decoder {

namespace {

// The full-range ("J") layouts are the plain ones with full-range samples.
AVPixelFormat plain_format(int format, bool& full_range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
    default: return static_cast<AVPixelFormat>(format);
  }
}

int sws_colorspace(const AVFrame& f) {
  switch (f.colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    default: return f.height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;  // unsigned: HD streams are BT.709
  }
}

}  // namespace

BgraConverter::~BgraConverter() { sws_freeContext(sws_); }

pixel_buffer::PixelBuffer BgraConverter::convert(const AVFrame& f) {
  if (f.width <= 0 || f.height <= 0) return {};
  const int space = sws_colorspace(f);
  const int range = f.color_range;
  if (sws_ == nullptr || f.width != width_ || f.height != height_ || f.format != format_ || space != colorspace_ ||
      range != range_) {
    bool full = f.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat source = plain_format(f.format, full);
    sws_ = sws_getCachedContext(sws_, f.width, f.height, source, f.width, f.height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
    if (sws_ == nullptr) {
      width_ = 0;
      return {};
    }
    sws_setColorspaceDetails(sws_, sws_getCoefficients(space), full ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             0, 1 << 16, 1 << 16);
    if (!pool_ || pool_->width() != static_cast<std::uint32_t>(f.width) ||
        pool_->height() != static_cast<std::uint32_t>(f.height)) {
      pool_ = std::make_unique<pixel_buffer::PixelBufferPool>(f.width, f.height);
    }
    width_ = f.width;
    height_ = f.height;
    format_ = f.format;
    colorspace_ = space;
    range_ = range;
  }
  auto out = pool_->acquire();
  if (!out) return {};
  std::uint8_t* dst[4] = {out.mutable_data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(out.bytes_per_row()), 0, 0, 0};
  if (sws_scale(sws_, f.data, f.linesize, 0, f.height, dst, dst_stride) != f.height) return {};
  return out;
}

}  // namespace lumaphore::platform::video_decoder
