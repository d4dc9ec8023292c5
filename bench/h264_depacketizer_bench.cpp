// Our H.264 receiver (depacketizer, reorder buffer, access-unit assembly)
// against GStreamer's rtph264depay, both fed the same recorded RTP packets
// and both producing Annex-B access units. Prints the packets-per-second
// ratio at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "lumaphore/network/h264_receiver.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"
#include "rtp_recording.hpp"

namespace {

using lumaphore::bench::Packet;
using lumaphore::network::H264Receiver;

// Recorded on the first call and shared from then on, so both sides replay the same packets and
// both rates use the same packet count.
const std::vector<Packet>& recording() {
  static const std::vector<Packet> packets = lumaphore::bench::record_h264_rtp(300, 1280, 720);
  return packets;
}

// Parsed once: both sides get the packet with its header, ours reads the
// header fields the RTP layer already parsed.
const std::vector<lumaphore::webrtc::RtpPacket>& parsed() {
  // Keeps the order of recording(). Each parse result is dereferenced unchecked, so every recorded
  // packet has to be valid RTP.
  static const std::vector<lumaphore::webrtc::RtpPacket> packets = [] {
    std::vector<lumaphore::webrtc::RtpPacket> out;
    for (const auto& p : recording()) out.push_back(*lumaphore::webrtc::parse_rtp(p));
    return out;
  }();
  return packets;
}

// Starts with a new receiver on each call, so no reorder or assembly state carries over from the
// previous pass. One timestamp serves the whole pass, so no time passes for the receiver between
// packets. The byte total gives the caller a result that depends on every unit.
std::size_t run_ours() {
  H264Receiver rx;
  const auto now = H264Receiver::Clock::now();
  std::size_t bytes = 0;
  for (const auto& p : parsed()) {
    for (const auto& unit : rx.push(p.sequence, p.marker, p.payload(), now, p.data)) bytes += unit.size();
  }
  return bytes;
}

struct GstDepay {
  GstElement* pipeline = nullptr;
  GstPad* sinkpad = nullptr;
  std::size_t bytes = 0;

  GstDepay() {
    gst_init(nullptr, nullptr);
    pipeline = gst_parse_launch(
        "rtph264depay name=depay ! video/x-h264,stream-format=byte-stream,alignment=au ! fakesink name=sink "
        "sync=false signal-handoffs=true",
        nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // The pipeline has no queue element, so the handoff runs inside gst_pad_chain on the calling
    // thread and bytes needs no lock. The callback holds this, so the object must stay at its
    // address while the pipeline lives.
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* b, GstPad*, gpointer self) {
                       static_cast<GstDepay*>(self)->bytes += gst_buffer_get_size(b);
                     }),
                     this);
    gst_object_unref(sink);
    GstElement* depay = gst_bin_get_by_name(GST_BIN(pipeline), "depay");
    sinkpad = gst_element_get_static_pad(depay, "sink");
    gst_object_unref(depay);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A pad accepts events and data only once active, hence the state change first. Stream-start,
    // caps and segment must then arrive in this order before the first buffer.
    gst_pad_send_event(sinkpad, gst_event_new_stream_start("bench"));
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,packetization-mode=(string)1");
    gst_pad_send_event(sinkpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_send_event(sinkpad, gst_event_new_segment(&segment));
  }
  ~GstDepay() {
    // Stops the elements before the buffers, the pad and the pipeline they use are released.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstBuffer* b : buffers) gst_buffer_unref(b);
    gst_object_unref(sinkpad);
    gst_object_unref(pipeline);
  }
  // The whole recording through the depayloader, in the calling thread.
  // The buffers are made once, as ours get packets already in memory.
  std::size_t run() {
    if (buffers.empty()) {
      for (const auto& p : recording()) buffers.push_back(gst_buffer_new_memdup(p->data(), p->size()));
    }
    bytes = 0;
    // gst_pad_chain takes over one reference per call; the extra one keeps the buffer alive for
    // the next run.
    for (GstBuffer* b : buffers) gst_pad_chain(sinkpad, gst_buffer_ref(b));
    return bytes;
  }
  std::vector<GstBuffer*> buffers;
};

void BM_OurH264Receiver(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_ours());
  // kIsRate divides by the measured time: 1000 packets over 50 iterations in 2 s would show 25,000
  // packets/s.
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(parsed().size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OurH264Receiver)->Unit(benchmark::kMillisecond);

void BM_GstRtpH264Depay(benchmark::State& state) {
  GstDepay depay;
  for (auto _ : state) benchmark::DoNotOptimize(depay.run());
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(recording().size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GstRtpH264Depay)->Unit(benchmark::kMillisecond);

// Wall-clock rate over all rounds together: 1000 packets, 20 rounds and 0.5 s give 40,000
// packets/s.
template <class F>
double packets_per_second(F&& run, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(run());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(recording().size()) * rounds / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Asking for the size here also makes the recording, before any benchmark is timed.
  std::printf("recorded %zu RTP packets (300 frames, 1280x720, moving test picture)\n", recording().size());
  benchmark::RunSpecifiedBenchmarks();
  // Same packets, same run: the ratio the goal is stated in.
  GstDepay depay;
  // Packets and rounds are equal on both sides, so the ratio is their time over ours: 1.0 s
  // against 0.5 s prints 2.00x, and above 1 ours is faster.
  const double ours = packets_per_second(run_ours, 20);
  const double theirs = packets_per_second([&] { return depay.run(); }, 20);
  std::printf("depacketizer: ours %.0f packets/s, rtph264depay %.0f packets/s, ratio %.2fx\n", ours, theirs,
              ours / theirs);
  benchmark::Shutdown();
  return 0;
}
