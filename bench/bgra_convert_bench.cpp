// A decoded 1920x1080 picture made ready for the screen, per frame, the two
// ways the viewer can do it:
//   * before: converted to BGRA at its full size (in bands on 1 or 4
//     threads, as the decoder does), then scaled smoothly by Qt while
//     drawing into the view's 960x540 (the window the streaming benchmark
//     opens) or 1280x720 picture area;
//   * now: converted and scaled in one pass by the decoder's converter to
//     the size it is shown at, which the view then draws 1:1.
// And full screen on a 1920x1080 screen (the streaming benchmark's case):
// converted at its own size in bands on 4 threads and drawn 1:1. The ratios
// compare the processor time of both ways, and of the bands against one
// thread (the band threads included: the benchmark counts process time).

#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "bgra_converter.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

namespace vd = lumaphore::platform::video_decoder;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A 1080p 4:2:0 picture with detail everywhere (the scaler's work does not
// depend on the content, but a flat picture would flatter the caches).
AVFrame* picture() {
  static AVFrame* f = [] {
    AVFrame* frame = av_frame_alloc();
    frame->width = kWidth;
    frame->height = kHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame, 0) < 0) std::abort();
    std::uint32_t seed = 1;
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? kWidth : kWidth / 2;
      const int h = p == 0 ? kHeight : kHeight / 2;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          seed = seed * 1664525u + 1013904223u;
          frame->data[p][y * frame->linesize[p] + x] = static_cast<std::uint8_t>(16 + (x + y + (seed >> 28)) % 220);
        }
      }
    }
    return frame;
  }();
  return f;
}

void before(benchmark::State& state, int threads, int view_width, int view_height) {
  vd::BgraConverter converter(threads);
  QImage view(view_width, view_height, QImage::Format_RGB32);
  for (auto _ : state) {
    const auto full = converter.convert(*picture());
    if (!full) {
      state.SkipWithError("conversion failed");
      return;
    }
    const QImage image(full.data(), static_cast<int>(full.width()), static_cast<int>(full.height()),
                       static_cast<qsizetype>(full.bytes_per_row()), QImage::Format_RGB32);
    QPainter painter(&view);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRect(0, 0, view_width, view_height), image);
    benchmark::DoNotOptimize(view.constBits());
  }
}

void now(benchmark::State& state, int threads, int view_width, int view_height) {
  vd::BgraConverter converter(threads);
  QImage view(view_width, view_height, QImage::Format_RGB32);
  for (auto _ : state) {
    const auto shown = converter.convert(*picture(), {view_width, view_height});
    if (!shown || shown.width() != static_cast<std::uint32_t>(view_width)) {
      state.SkipWithError("conversion failed");
      return;
    }
    const QImage image(shown.data(), static_cast<int>(shown.width()), static_cast<int>(shown.height()),
                       static_cast<qsizetype>(shown.bytes_per_row()), QImage::Format_RGB32);
    QPainter painter(&view);
    painter.drawImage(QPoint(0, 0), image);
    benchmark::DoNotOptimize(view.constBits());
  }
}

// Full-size conversion alone, as when the view is as large as the picture.
void full_size(benchmark::State& state, int threads) {
  vd::BgraConverter converter(threads);
  for (auto _ : state) {
    const auto full = converter.convert(*picture());
    benchmark::DoNotOptimize(full.data());
  }
}

void BeforeInto540p(benchmark::State& s) { before(s, 1, 960, 540); }
void BeforeInto540p4Threads(benchmark::State& s) { before(s, 4, 960, 540); }
void BeforeInto720p(benchmark::State& s) { before(s, 1, 1280, 720); }
void NowInto540p(benchmark::State& s) { now(s, 1, 960, 540); }
void NowInto720p(benchmark::State& s) { now(s, 1, 1280, 720); }
// Full screen: at its own size, in bands on 4 threads as the decoder does.
void NowFullScreen(benchmark::State& s) { now(s, 4, kWidth, kHeight); }
void FullSize1Thread(benchmark::State& s) { full_size(s, 1); }
void FullSize4Threads(benchmark::State& s) { full_size(s, 4); }

BENCHMARK(BeforeInto540p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BeforeInto540p4Threads)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BeforeInto720p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(NowInto540p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(NowInto720p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(NowFullScreen)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(FullSize1Thread)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(FullSize4Threads)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

LUMAPHORE_BENCH_MAIN({{"NowInto540p", "BeforeInto540p"},
                      {"NowInto720p", "BeforeInto720p"},
                      {"FullSize4Threads", "FullSize1Thread"}})
