// Time from the host's offer reaching the viewer to the first complete
// access unit, on loopback (ICE pinned to 127.0.0.1, no STUN), with the
// stack prepared (DTLS certificate generated) ahead of the session.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lumaphore/network/h264_receiver.hpp"
#include "lumaphore/test_host/test_host.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumaphore::network::H264Receiver;
namespace webrtc = lumaphore::webrtc;

// One session; the offer-to-first-access-unit time, or a negative value.
double one_session() {
  asio::io_context io;
  webrtc::PeerConnectionConfig config;
  config.addresses.local_addresses = {asio::ip::make_address("127.0.0.1")};
  auto host = lumaphore::test_host::TestHost::create(io.get_executor(), {config, {}});
  auto viewer = webrtc::create_peer_connection(io.get_executor(), config);
  if (!host || !viewer) return -1;
  auto& h = *host;
  auto& v = *viewer;

  std::chrono::steady_clock::time_point offer_at, first_at;
  bool done = false;
  bool failed = false;
  H264Receiver rx;
  v->on_video_packets(
      [&](webrtc::RtpPacket p) {
        const auto now = H264Receiver::Clock::now();
        auto units = rx.push(p.sequence, p.marker, p.payload(), now, p.data);
        if (rx.keyframe_request_due(now)) (void)v->request_keyframe();
        if (!units.empty() && !done) {
          first_at = std::chrono::steady_clock::now();
          done = true;
        }
      },
      [] {});
  h->on_candidate([&](webrtc::IceCandidate c) { v->add_remote_candidate(std::move(c), nullptr); });
  v->on_local_candidate([&](std::optional<webrtc::IceCandidate> c) {
    if (c) h->add_candidate(std::move(*c));
  });
  h->on_offer([&](std::string offer) {
    offer_at = std::chrono::steady_clock::now();
    v->set_remote_offer(offer, [&](lumaphore::Result<void, std::string> r) {
      if (!r) return void(failed = true);
      v->create_answer([&](lumaphore::Result<std::string, std::string> answer) {
        if (!answer) return void(failed = true);
        v->set_local_answer(*answer, [&, sdp = *answer](lumaphore::Result<void, std::string> r) {
          if (!r) return void(failed = true);
          h->set_answer(sdp, [&](lumaphore::Result<void, std::string> r) { failed = failed || !r; });
        });
      });
    });
  });
  h->offer([&](lumaphore::Result<void, std::string> r) { failed = failed || !r; });

  auto guard = asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && !failed && std::chrono::steady_clock::now() < deadline) io.run_for(1ms);
  int closed = 0;
  v->close([&] { ++closed; });
  h->close([&] { ++closed; });
  while (closed < 2 && std::chrono::steady_clock::now() < deadline + 5s) io.run_for(5ms);
  if (!done) return -1;
  return std::chrono::duration<double>(first_at - offer_at).count();
}

void BM_OfferToFirstAccessUnit(benchmark::State& state) {
  if (!webrtc::prepare_stack()) {
    state.SkipWithError("WebRTC stack not available");
    return;
  }
  lumaphore::bench::time_each_run(state, one_session, "no access unit within 10 s");
}
BENCHMARK(BM_OfferToFirstAccessUnit)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
