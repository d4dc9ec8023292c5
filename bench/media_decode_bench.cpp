// The viewer's video hot path at 1080p and 720p, on a stream x264 makes at
// start-up (60 frames per second content, low-latency settings):
//   * decode path: our pipeline (split, decode, BGRA conversion,
//     publication) against FFmpeg alone decoding the same stream with the
//     same thread count to YUV, frames per second and the ratio;
//   * arrival to publication: access units queued at 60 per second into the
//     production pipeline (its own decode thread, asynchronous decoder);
//     p50 and p99 of the time from queueing to the shell's publisher.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "lumaphore/platform/symbols/resolver.hpp"
#include "lumaphore/video_decoder/ffmpeg.hpp"
#include "lumaphore/video_decoder/h264_fixture.hpp"
#include "media/decode_pipeline.hpp"
#include "media/publication.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace fx = lumaphore::platform::video_decoder::fixture;
namespace vd = lumaphore::platform::video_decoder;
namespace media = lumaphore::engine::media;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFrames = 120;

const std::vector<Bytes>& stream(std::uint32_t height) {
  static std::mutex m;
  static std::map<std::uint32_t, std::vector<Bytes>> streams;
  std::lock_guard lock(m);
  auto& s = streams[height];
  if (s.empty()) {
    const std::uint32_t width = height * 16 / 9;
    auto made = fx::encode_h264(
        {.width = width, .height = height, .frames = kFrames, .keyint = 600, .preset = "veryfast"});
    if (made) s = std::move(*made);
  }
  return s;
}

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile_ms(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void release_publisher(LumaphorePixelBuffer* p) { lumaphore_pixel_buffer_release(p); }

// FFmpeg alone: Annex-B packets in, YUV pictures out, nothing else.
void BM_DecodePath_FFmpeg(benchmark::State& state) {
  const auto& aus = stream(1080);
  if (aus.size() != kFrames) return state.SkipWithError("no H.264 encoder");
  const int threads = static_cast<int>(state.range(0));
  std::vector<double> per_frame;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = threads;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int got = 0;
    for (const auto& au : aus) {
      const auto t = Clock::now();
      av_new_packet(pkt, static_cast<int>(au.size()));
      std::memcpy(pkt->data, au.data(), au.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++got;
        av_frame_unref(frame);
      }
      per_frame.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (got != kFrames) return state.SkipWithError("FFmpeg lost frames");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
  state.counters["frame_p50_ms"] = median_ms(per_frame);
  state.counters["interval_ms"] = 1000.0 / 60;
}

// Our path: queue, split, decode (synchronous, on this thread), BGRA, publish.
void BM_DecodePath_Ours(benchmark::State& state) {
  const auto& aus = stream(1080);
  if (aus.size() != kFrames) return state.SkipWithError("no H.264 encoder");
  auto backend = vd::ffmpeg_backend({.threads = static_cast<int>(state.range(0))});
  lumaphore::engine::VideoState video;
  lumaphore::platform::symbols::FakeSymbolResolver symbols;
  media::Publication publication(video, symbols);
  publication.register_publisher(release_publisher);
  media::DisplayTiming timing;
  std::vector<double> per_frame;
  for (auto _ : state) {
    media::DecodePipeline pipeline(
        media::PipelineHooks{
            .state = &video,
            .backend = backend.get(),
            .publish = [&](media::PixelBuffer p) { publication.decode_and_publish(std::move(p)); },
            .decoded = [&](media::Instant a, media::Instant d) { timing.decoded(a, d); },
            .record_latency = [](std::uint64_t, std::uint32_t) {},
            .request_keyframe = [] {},
            .getenv = [](const char*) -> const char* { return "0"; },
            .now = [] { return Clock::now(); },
            .log_info = [](std::string_view) {},
            .log_warn = [](std::string_view) {},
        },
        false);
    const auto before = video.frames_published.load();
    for (const auto& au : aus) {
      const auto t = Clock::now();
      pipeline.queue_for_decode(0, au);
      pipeline.step();
      per_frame.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    if (video.frames_published.load() - before != kFrames) return state.SkipWithError("pictures lost");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
  state.counters["frame_p50_ms"] = median_ms(per_frame);
  state.counters["interval_ms"] = 1000.0 / 60;
}

// Arrival (queueing) to the publisher's call, at 60 access units per second,
// through the production arrangement: the pipeline's own decode thread and
// the asynchronous decoder (one thread per core).
void BM_ArrivalToPublished(benchmark::State& state) {
  const auto height = static_cast<std::uint32_t>(state.range(0));
  const auto& aus = stream(height);
  if (aus.size() != kFrames) return state.SkipWithError("no H.264 encoder");
  auto backend = vd::ffmpeg_backend({});
  std::vector<double> latencies;
  for (auto _ : state) {
    lumaphore::engine::VideoState video;
    std::vector<Clock::time_point> arrivals(aus.size());
    std::vector<Clock::time_point> published;
    published.reserve(aus.size());
    std::mutex m;
    media::DecodePipeline pipeline(
        media::PipelineHooks{
            .state = &video,
            .backend = backend.get(),
            .publish =
                [&](media::PixelBuffer) {
                  const auto now = Clock::now();
                  std::lock_guard lock(m);
                  published.push_back(now);
                },
            .decoded = [](media::Instant, media::Instant) {},
            .record_latency = [](std::uint64_t, std::uint32_t) {},
            .request_keyframe = [] {},
            .getenv = [](const char*) -> const char* { return nullptr; },
            .now = [] { return Clock::now(); },
            .log_info = [](std::string_view) {},
            .log_warn = [](std::string_view) {},
        },
        true);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < aus.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * i));
      arrivals[i] = Clock::now();
      pipeline.queue_for_decode(0, aus[i]);
    }
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(m);
        if (published.size() == aus.size()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(m);
    if (published.size() != aus.size()) return state.SkipWithError("pictures lost");
    for (std::size_t i = 0; i < aus.size(); ++i) {
      latencies.push_back(std::chrono::duration<double, std::milli>(published[i] - arrivals[i]).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile_ms(latencies, 0.50);
  state.counters["p99_ms"] = percentile_ms(latencies, 0.99);
}

BENCHMARK(BM_DecodePath_FFmpeg)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodePath_Ours)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ArrivalToPublished)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

LUMAPHORE_BENCH_MAIN({{"BM_DecodePath_Ours/1", "BM_DecodePath_FFmpeg/1"},
                      {"BM_DecodePath_Ours/4", "BM_DecodePath_FFmpeg/4"}})
