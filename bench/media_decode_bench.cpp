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
#include <optional>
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

const std::vector<Bytes>& stream(std::uint32_t height, int keyint = 600) {
  static std::mutex m;
  static std::map<std::pair<std::uint32_t, int>, std::vector<Bytes>> streams;
  std::lock_guard lock(m);
  auto& s = streams[{height, keyint}];
  if (s.empty()) {
    const std::uint32_t width = height * 16 / 9;
    auto made = fx::encode_h264(
        {.width = width, .height = height, .frames = kFrames, .keyint = keyint, .preset = "veryfast"});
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
            .display_area = {},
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
// the asynchronous decoder (one thread per core). The stream has a keyframe
// every second, so a restart (a loaded machine falling 16 frames behind)
// recovers as it would on the host's keyframe; lost pictures are counted.
void BM_ArrivalToPublished(benchmark::State& state) {
  const auto height = static_cast<std::uint32_t>(state.range(0));
  const auto& aus = stream(height, 60);
  if (aus.size() != kFrames) return state.SkipWithError("no H.264 encoder");
  auto backend = vd::ffmpeg_backend({});
  std::vector<double> latencies;
  std::uint64_t lost = 0;
  std::uint64_t restarts = 0;
  for (auto _ : state) {
    lumaphore::engine::VideoState video;
    std::mutex m;
    std::size_t published = 0;
    std::optional<media::DecodePipeline> pipeline;
    pipeline.emplace(
        media::PipelineHooks{
            .state = &video,
            .backend = backend.get(),
            .publish =
                [&](media::PixelBuffer) {
                  video.frames_decoded.fetch_add(1);  // what the publication counts
                  std::lock_guard lock(m);
                  ++published;
                },
            // The completion runs just before the picture is published.
            .decoded =
                [&](media::Instant arrival, media::Instant) {
                  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - arrival).count();
                  std::lock_guard lock(m);
                  latencies.push_back(ms);
                },
            .record_latency = [](std::uint64_t, std::uint32_t) {},
            .request_keyframe = [] {},
            .getenv = [](const char*) -> const char* { return nullptr; },
            .now = [] { return Clock::now(); },
            .log_info = [](std::string_view) {},
            .log_warn = [&](std::string_view) { ++restarts; },
            .display_area = {},
        },
        true);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < aus.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * i));
      pipeline->queue_for_decode(0, aus[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last pictures
    pipeline.reset();
    std::lock_guard lock(m);
    lost += aus.size() - published;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile_ms(latencies, 0.50);
  state.counters["p99_ms"] = percentile_ms(latencies, 0.99);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["restarts"] = static_cast<double>(restarts);
}

BENCHMARK(BM_DecodePath_FFmpeg)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_DecodePath_Ours)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ArrivalToPublished)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

// Time per run: ours / FFmpeg's (above 1 is slower; the goal is at most 1.25, i.e. 0.8x the rate).
LUMAPHORE_BENCH_MAIN({{"BM_DecodePath_Ours/1/iterations:4/real_time", "BM_DecodePath_FFmpeg/1/iterations:4/real_time"},
                      {"BM_DecodePath_Ours/4/iterations:4/real_time", "BM_DecodePath_FFmpeg/4/iterations:4/real_time"}})
