// The media session's receive path.
//
// Offer to first decoded frame: one whole LAN session per iteration (session
// key, challenge, offer, answer, ICE on 127.0.0.1 without STUN, DTLS) between
// the test host and our session driver, from the host sending its offer to
// the first picture out of the H.264 decoder fed by the FrameSink.
//
// Stop to session end: the same sessions, stopped (the stop flag) at their
// first picture, until the session driver has returned: "ctrl" closed and
// confirmed by the host, the connection torn down.
//
// Per-frame receive latency: the same recorded RTP stream, frame by frame,
// through our receive loop (packet queue, loop wake-up, receiver, FrameSink)
// and through a stock GStreamer receive chain (appsrc, rtph264depay, appsink),
// from the last packet of a frame handed over to the access unit coming out.
// Prints both distributions and the ratio of the medians at the end.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/spdlog.h>

#include "lumaphore/network/media.hpp"
#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/test_host/signaling_host.hpp"
#include "lumaphore/test_host/test_host.hpp"
#include "receive_latency.hpp"

namespace {

namespace asio = boost::asio;
namespace net = lumaphore::network;
namespace webrtc = lumaphore::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Offer to first decoded frame.

class FirstPicture {
 public:
  FirstPicture() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~FirstPicture() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  // True once a picture came out.
  bool decode(net::ByteSpan unit) {
    if (!ok_ || av_new_packet(packet_, static_cast<int>(unit.size())) != 0) return false;
    std::memcpy(packet_->data, unit.data(), unit.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    return sent >= 0 && avcodec_receive_frame(ctx_, frame_) == 0;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

webrtc::PeerConnectionConfig loopback_config() {
  webrtc::PeerConnectionConfig config;
  config.rtc = net::rtc_configuration(net::IceOverrides{}, [](std::string_view name) -> std::optional<std::string> {
    if (name == "STUN_URLS") return std::string();  // no STUN: nothing leaves the machine
    return std::nullopt;
  });
  config.addresses.local_addresses = {asio::ip::make_address("127.0.0.1")};
  return config;
}

net::SessionKey bench_key() {
  net::SessionKey::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return net::SessionKey(bytes);
}

// One session's times in seconds, negative where it did not get that far.
struct SessionTimes {
  double offer_to_picture = -1;
  double stop_to_end = -1;
};

SessionTimes one_session() {
  asio::io_context io;
  const auto config = loopback_config();
  auto host = lumaphore::test_host::TestHost::create(io.get_executor(), {config, {}});
  if (!host) return {};
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  std::optional<lumaphore::test_host::HostSignaling> served;
  bool host_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto signaling = co_await lumaphore::test_host::accept_signaling(acceptor);
        if (signaling.ok()) {
          served.emplace(*host, net::MediaSignaling::host(std::move(signaling).value()),
                         lumaphore::test_host::HostSignalingOptions{bench_key(), lumaphore::test_host::AuthFault::None});
          co_await served->run();
        }
        host_done = true;
      },
      asio::detached);

  FirstPicture decoder;
  std::optional<Clock::time_point> first_picture;
  std::optional<Clock::time_point> viewer_ended;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  net::MediaSessionOptions options;
  options.create_peer_connection = [&config](asio::any_io_executor ex) {
    return webrtc::create_peer_connection(std::move(ex), config);
  };
  bool viewer_done = false;
  asio::co_spawn(
      io,
      net::run_media_client_with_audio(
          addr, bench_key(),
          [&](net::ByteSpan unit) {
            if (!first_picture && decoder.decode(unit)) {
              first_picture = Clock::now();
              stop->store(true);
            }
          },
          nullptr, nullptr, stop, options),
      [&](std::exception_ptr, net::MediaResult) {
        viewer_done = true;
        viewer_ended = Clock::now();
      });

  auto guard = asio::make_work_guard(io);
  const auto deadline = Clock::now() + 10s;
  while (!viewer_done && Clock::now() < deadline) io.run_for(1ms);
  stop->store(true);
  bool closed = false;
  (*host)->close([&] { closed = true; });
  acceptor.close();
  while ((!closed || !viewer_done) && Clock::now() < deadline + 5s) io.run_for(5ms);
  if (served) served->stop();
  while (!host_done && Clock::now() < deadline + 6s) io.run_for(5ms);
  SessionTimes times;
  if (!first_picture || !served || !served->first_offer_sent()) return times;
  times.offer_to_picture = std::chrono::duration<double>(*first_picture - *served->first_offer_sent()).count();
  // The stop was raised with the first picture.
  if (viewer_ended) times.stop_to_end = std::chrono::duration<double>(*viewer_ended - *first_picture).count();
  return times;
}

void BM_OfferToFirstDecodedFrame(benchmark::State& state) {
  if (!webrtc::prepare_stack()) {
    state.SkipWithError("WebRTC stack not available");
    return;
  }
  lumaphore::bench::time_each_run(
      state, [] { return one_session().offer_to_picture; }, "no decoded frame within 10 s");
}
BENCHMARK(BM_OfferToFirstDecodedFrame)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_StopToSessionEnd(benchmark::State& state) {
  if (!webrtc::prepare_stack()) {
    state.SkipWithError("WebRTC stack not available");
    return;
  }
  lumaphore::bench::time_each_run(
      state, [] { return one_session().stop_to_end; }, "no decoded frame, or no end within 15 s of the start");
}
BENCHMARK(BM_StopToSessionEnd)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Per-frame receive latency on one recorded stream.

using lumaphore::bench::Arrivals;
using lumaphore::bench::percentile;

const std::vector<webrtc::RtpPacket>& stream() { return lumaphore::bench::receive_stream(); }
std::vector<std::pair<std::size_t, std::size_t>> frames() { return lumaphore::bench::receive_frames(); }

// Ours: the packet queue the connection fills, the receive loop on its own
// thread, the FrameSink.
std::vector<double> latencies_ours() { return lumaphore::bench::receive_latencies_us(); }

// Stock GStreamer: appsrc ! rtph264depay ! appsink.
std::vector<double> latencies_gstreamer() {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src is-live=true format=time caps=\"application/x-rtp,media=video,clock-rate=90000,"
      "encoding-name=H264,payload=96,packetization-mode=(string)1\" ! rtph264depay ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false emit-signals=true",
      nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  Arrivals arrivals;
  g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer self) {
                     if (GstSample* sample = gst_app_sink_pull_sample(s)) gst_sample_unref(sample);
                     static_cast<Arrivals*>(self)->arrived();
                     return GST_FLOW_OK;
                   }),
                   &arrivals);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<double> out;
  for (const auto& [begin, end] : frames()) {
    const std::size_t seen = arrivals.count();
    Clock::time_point last_in;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& p = stream()[i];
      GstBuffer* buffer = gst_buffer_new_memdup(p.data->data(), p.data->size());
      last_in = Clock::now();
      gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    auto at = arrivals.wait_after(seen);
    if (!at) break;
    out.push_back(std::chrono::duration<double, std::micro>(*at - last_in).count());
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  return out;
}

template <class Run>
void frame_latency(benchmark::State& state, Run run) {
  std::vector<double> all;
  for (auto _ : state) {
    auto lat = run();
    if (lat.size() != frames().size()) {
      state.SkipWithError("an access unit did not come out");
      return;
    }
    all.insert(all.end(), lat.begin(), lat.end());
  }
  state.counters["p50_us"] = percentile(all, 0.5);
  state.counters["p99_us"] = percentile(all, 0.99);
}

void BM_FrameLatencyOurs(benchmark::State& state) { frame_latency(state, latencies_ours); }
void BM_FrameLatencyRtpH264Depay(benchmark::State& state) { frame_latency(state, latencies_gstreamer); }
BENCHMARK(BM_FrameLatencyOurs)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameLatencyRtpH264Depay)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  std::printf("recorded %zu RTP packets, %zu frames (1280x720, moving test picture)\n", stream().size(),
              frames().size());
  benchmark::RunSpecifiedBenchmarks();
  // Same stream, same run: the medians side by side.
  const auto ours = latencies_ours();
  const auto theirs = latencies_gstreamer();
  std::printf("last packet in to access unit out: ours p50 %.1f us p99 %.1f us, rtph264depay p50 %.1f us p99 %.1f us, "
              "ratio of medians %.2fx\n",
              percentile(ours, 0.5), percentile(ours, 0.99), percentile(theirs, 0.5), percentile(theirs, 0.99),
              percentile(theirs, 0.5) / std::max(percentile(ours, 0.5), 1e-9));
  benchmark::Shutdown();
  return 0;
}
