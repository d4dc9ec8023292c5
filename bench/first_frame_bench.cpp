// Time from the host's offer reaching the viewer to the first complete
// access unit, on loopback (ICE pinned to 127.0.0.1, no STUN), with the
// stack prepared (DTLS certificate generated) ahead of the session.
//
// In fresh processes (this program run again for each repetition): the
// stack's one-time preparation.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// Set in the environment of a fresh run: it prepares the stack and prints
// how long that took.
constexpr const char* kFreshRunVariable = "LUMAPHORE_BENCH_FRESH_RUN";

int fresh_run() {
  const auto start = std::chrono::steady_clock::now();
  if (!webrtc::prepare_stack()) return 1;
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::fflush(stdout);
  return 0;
}

// This program run again in a fresh process: its preparation time in
// seconds, or a negative value when it failed.
double run_fresh() {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv(kFreshRunVariable, "1", 1);
    ::execl("/proc/self/exe", "first_frame_bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(text.c_str(), "%lf", &seconds) != 1) return -1;
  return seconds;
}

// The one-time preparation a process's first connection would otherwise
// pay for (the application does it beside its first connect request).
void BM_FreshProcessStackPreparation(benchmark::State& state) {
  lumaphore::bench::time_each_run(state, run_fresh, "fresh run failed");
}
BENCHMARK(BM_FreshProcessStackPreparation)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kFreshRunVariable) != nullptr) return fresh_run();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
