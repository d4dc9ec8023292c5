// Drawing one 1920x1080 decoded picture in the texture view, per frame,
// against the 16.7 ms frame interval of a 60 Hz display (goal: 4 ms or less).
// Runs under Qt's offscreen platform; the view draws into an image of its
// size, as the window's backing store would.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <memory>
#include <vector>

#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/texture_view.hpp"

namespace {

using namespace lumaphore::toolkit;

// Everything up to the loop is untimed setup; the loop then measures handing over one frame and
// painting it. The source picture is fixed at 1920x1080, so the view size decides whether painting
// has to scale.
void draw_frame(benchmark::State& state, int view_width, int view_height, bool smooth) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  // 7680 bytes of pixels plus 64 of padding give 7744 bytes per row, so rows are not contiguous
  // and need the stride to be found.
  const int stride = kWidth * 4 + 64;
  // Declared before the source and the view, so it is destroyed after them: the wrapped frames
  // point into this memory.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * kHeight);
  // Multiplying the index scatters the values, so neighbouring bytes differ: indexes 0, 1 and 2
  // give 0, 158 and 60.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  // Sets the fourth byte of each pixel, its alpha, to opaque over the noise; for x = 0, y = 1 that
  // is byte 7747.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) pixels[static_cast<std::size_t>(y) * stride + x * 4 + 3] = 0xFF;

  TextureRegistry registry;
  auto source = std::make_shared<LatestFrameSource>();
  const TextureId id = registry.register_texture(source);
  TextureView view(registry, id);
  view.set_smooth(smooth);
  view.resize(view_width, view_height);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  QImage target(view_width, view_height, QImage::Format_ARGB32_Premultiplied);

  for (auto _ : state) {
    // A new frame each time, handed over without a copy.
    source->store(TextureFrame::wrap(pixels.data(), kWidth, kHeight, stride));
    // Marked only after the store, so the new frame is already in place when the mark is made.
    registry.mark_frame_available(id);
    view.render(&target);
    benchmark::DoNotOptimize(target.constBits());
  }
}

void BM_TextureView_1080p_into_1080p(benchmark::State& state) { draw_frame(state, 1920, 1080, true); }
void BM_TextureView_1080p_into_720p_smooth(benchmark::State& state) { draw_frame(state, 1280, 720, true); }
void BM_TextureView_1080p_into_720p_fast(benchmark::State& state) { draw_frame(state, 1280, 720, false); }

BENCHMARK(BM_TextureView_1080p_into_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TextureView_1080p_into_720p_smooth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TextureView_1080p_into_720p_fast)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

// Prints each median per frame against the 16.7 ms frame interval.
class FrameReporter : public benchmark::ConsoleReporter {
 public:
  // Repetitions with aggregates only deliver mean, median and similar rows; just the median is
  // kept. Its time is in the benchmark's own unit, so each benchmark here must register with
  // kMillisecond for Summary to be right.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.aggregate_name == "median") medians_.emplace_back(run.run_name.function_name, run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  // Call after the run, once the medians are in. A median of 4 ms prints as 24.0 % of the
  // interval.
  void Summary() const {
    constexpr double kFrameMs = 1000.0 / 60.0;
    for (const auto& [name, ms] : medians_)
      std::printf("%s: median %.2f ms per frame = %.1f %% of the %.1f ms frame interval (goal 4 ms)\n",
                  name.c_str(), ms, 100.0 * ms / kFrameMs, kFrameMs);
  }

 private:
  std::vector<std::pair<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt picks its platform here, so the variable must be set before; a value already in the
  // environment wins.
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FrameReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
