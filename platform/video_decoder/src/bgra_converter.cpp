#include "bgra_converter.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace lumaphore::platform::video_decoder {

namespace {

// Pictures below this height are converted in one pass.
constexpr int kMinBandedHeight = 256;
// Band heights are a multiple of this (whole chroma rows in every layout).
constexpr int kBandAlign = 16;
// Scaled pictures with both sides at least this long get even sides:
// libswscale's fast YUV to BGRA conversion needs whole chroma rows.
constexpr int kEvenSidesFrom = 64;
// The scaled YUV picture's layout.
constexpr AVPixelFormat kSmallFormat = AV_PIX_FMT_YUV420P;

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

// A converter of width x height pictures in `format` to full-range BGRA of
// the same size, reading the colour space and range given; null on failure.
SwsContext* to_bgra(int width, int height, AVPixelFormat format, int space, bool full_range) {
  SwsContext* sws = sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  if (sws != nullptr) {
    sws_setColorspaceDetails(sws, sws_getCoefficients(space), full_range ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  return sws;
}

}  // namespace

PictureSize fitted_size(PictureSize picture, PictureSize area) {
  if (picture.width <= 0 || picture.height <= 0 || area.width <= 0 || area.height <= 0) return picture;
  if (picture.width <= area.width && picture.height <= area.height) return picture;
  const double scale = std::min(static_cast<double>(area.width) / picture.width,
                                static_cast<double>(area.height) / picture.height);
  const auto side = [scale](int length, int limit) {
    return std::clamp(static_cast<int>(std::lround(length * scale)), 1, limit);
  };
  PictureSize out{side(picture.width, area.width), side(picture.height, area.height)};
  if (out.width >= kEvenSidesFrom && out.height >= kEvenSidesFrom) {
    // The even neighbour nearer the exact length that still fits: at most
    // a pixel off, which the view places 1:1 all the same.
    const auto even = [scale](int length, int rounded, int limit) {
      if (rounded % 2 == 0) return rounded;
      return length * scale > rounded && rounded + 1 <= limit ? rounded + 1 : rounded - 1;
    };
    out = {even(picture.width, out.width, area.width), even(picture.height, out.height, area.height)};
  }
  return out;
}

// The threads that convert the bands after the first: each waits for the
// next picture, converts its band of it and reports back.
class BgraConverter::BandThreads {
 public:
  explicit BandThreads(int count) {
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~BandThreads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  BandThreads(const BandThreads&) = delete;
  BandThreads& operator=(const BandThreads&) = delete;

  // Runs band(i) for every i below `bands`: 0 (and any beyond the threads)
  // on the caller's thread, the others on the band threads; returns once
  // all are done, true when every band succeeded.
  bool run(int bands, const std::function<bool(int)>& band) {
    const int spread = std::min(bands, static_cast<int>(threads_.size()) + 1);
    {
      std::lock_guard lock(mutex_);
      band_ = &band;
      bands_ = spread;
      pending_ = spread - 1;
      ok_ = true;
      ++round_;
    }
    start_.notify_all();
    bool ok = band(0);
    for (int i = spread; i < bands; ++i) ok = band(i) && ok;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    band_ = nullptr;
    return ok && ok_;
  }

 private:
  void loop(int index) {
    pthread_setname_np(pthread_self(), "lumaphore-vconv");  // "lumaphore-video-convert", cut to 15 bytes
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      start_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      if (index >= bands_) continue;
      const std::function<bool(int)>* band = band_;
      lock.unlock();
      const bool ok = (*band)(index);
      lock.lock();
      ok_ = ok_ && ok;
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<bool(int)>* band_ = nullptr;
  std::uint64_t round_ = 0;  // pictures handed out so far
  int bands_ = 0;
  int pending_ = 0;
  bool ok_ = true;
  bool stop_ = false;
};

BgraConverter::BgraConverter(int threads) : threads_(threads < 1 ? 1 : threads) {}

BgraConverter::~BgraConverter() { clear(); }

void BgraConverter::clear() {
  sws_freeContext(shrink_);
  shrink_ = nullptr;
  av_freep(&small_[0]);
  for (auto& b : bands_) sws_freeContext(b.sws);
  bands_.clear();
  width_ = 0;
}

bool BgraConverter::configure(const AVFrame& f, int space, PictureSize out) {
  clear();
  bool full = f.color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat source = plain_format(f.format, full);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
  if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) return false;
  chroma_shift_ = desc->log2_chroma_h;
  const bool scaled = out.width != f.width || out.height != f.height;
  if (scaled) {
    // Scaled in YUV (libswscale's vectorised planar scaler, the samples
    // kept as they are), then converted at the small size by its fast
    // unscaled converter: together under half of converting and scaling
    // in its generic one-pass path.
    shrink_ = sws_getContext(f.width, f.height, source, out.width, out.height, kSmallFormat, SWS_BILINEAR, nullptr,
                             nullptr, nullptr);
    if (shrink_ == nullptr ||
        av_image_alloc(small_.data(), small_stride_.data(), out.width, out.height, kSmallFormat, 64) < 0) {
      clear();
      return false;
    }
    sws_setColorspaceDetails(shrink_, sws_getCoefficients(space), full ? 1 : 0, sws_getCoefficients(space),
                             full ? 1 : 0, 0, 1 << 16, 1 << 16);
    Band b;
    b.height = out.height;
    b.sws = to_bgra(out.width, out.height, kSmallFormat, space, full);
    if (b.sws == nullptr) {
      clear();
      return false;
    }
    bands_.push_back(b);
  }
  // Pictures of an odd height are converted in one pass: libswscale's
  // pixel-by-pixel converter takes whole pairs of rows only, and its other
  // path filters across rows, so a band of it would differ from the one-pass
  // picture along the band's edges.
  int count = f.height >= kMinBandedHeight && f.height % 2 == 0 ? threads_ : 1;
  int band = (f.height + count - 1) / count;
  if (count > 1) band = (band + kBandAlign - 1) / kBandAlign * kBandAlign;
  for (int y = 0; !scaled && y < f.height; y += band) {
    Band b;
    b.y = y;
    b.height = std::min(band, f.height - y);
    b.sws = to_bgra(f.width, b.height, source, space, full);
    if (b.sws == nullptr) {
      clear();
      return false;
    }
    bands_.push_back(b);
  }
  if (!pool_ || pool_->width() != static_cast<std::uint32_t>(out.width) ||
      pool_->height() != static_cast<std::uint32_t>(out.height)) {
    pool_ = std::make_unique<pixel_buffer::PixelBufferPool>(out.width, out.height);
  }
  width_ = f.width;
  height_ = f.height;
  out_ = out;
  scaled_ = scaled;
  format_ = f.format;
  colorspace_ = space;
  range_ = f.color_range;
  return true;
}

pixel_buffer::PixelBuffer BgraConverter::convert(const AVFrame& f, PictureSize area) {
  if (f.width <= 0 || f.height <= 0) return {};
  const int space = sws_colorspace(f);
  const PictureSize size = fitted_size({f.width, f.height}, area);
  if (bands_.empty() || f.width != width_ || f.height != height_ || !(size == out_) || f.format != format_ ||
      space != colorspace_ || f.color_range != range_) {
    // A scaler swscale refuses (a picture of a pixel or two) leaves the
    // picture at its own size, which the view can still scale.
    if (!configure(f, space, size) && (size == PictureSize{f.width, f.height} ||
                                       !configure(f, space, PictureSize{f.width, f.height}))) {
      return {};
    }
  }
  auto out = pool_->acquire();
  if (!out) return {};
  out.set_source_size(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height));
  if (scaled_) {
    if (sws_scale(shrink_, f.data, f.linesize, 0, f.height, small_.data(), small_stride_.data()) != out_.height)
      return {};
    std::uint8_t* dst[4] = {out.mutable_data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(out.bytes_per_row()), 0, 0, 0};
    if (sws_scale(bands_[0].sws, small_.data(), small_stride_.data(), 0, out_.height, dst, dst_stride) != out_.height)
      return {};
    return out;
  }
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(f.format));
  const auto run = [&](const Band& b) {
    const std::uint8_t* src[4] = {};
    int stride[4] = {};
    for (int p = 0; p < planes && p < 4; ++p) {
      const int rows = (p == 1 || p == 2) ? (b.y >> chroma_shift_) : b.y;
      src[p] = f.data[p] + static_cast<std::ptrdiff_t>(rows) * f.linesize[p];
      stride[p] = f.linesize[p];
    }
    std::uint8_t* dst[4] = {out.mutable_data() + static_cast<std::ptrdiff_t>(b.y) * out.bytes_per_row(), nullptr,
                            nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(out.bytes_per_row()), 0, 0, 0};
    return sws_scale(b.sws, src, stride, 0, b.height, dst, dst_stride) == b.height;
  };
  bool ok = true;
  if (bands_.size() == 1) {
    ok = run(bands_[0]);
  } else {
    if (!band_threads_) band_threads_ = std::make_unique<BandThreads>(threads_ - 1);
    ok = band_threads_->run(static_cast<int>(bands_.size()),
                            [&](int i) { return run(bands_[static_cast<std::size_t>(i)]); });
  }
  if (!ok) return {};
  return out;
}

}  // namespace lumaphore::platform::video_decoder
