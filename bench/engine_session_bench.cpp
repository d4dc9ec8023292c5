// Through the engine's C boundary (the real shared library, dlopen'ed, with
// the recording runtime standing in for the user interface), against the
// test host over local-network signaling with a session key:
//
// - start_video_session to the first picture published to the shell; each
//   repetition is a whole new session; the median of 10 is reported;
// - input-to-picture latency as the engine's own video_latency reports it:
//   key events sent through send_key_event at random intervals, the host
//   marking the first frame it encodes after each one with the latency
//   marker; p50 and p95 of each burst of inputs (one 3-second window).
//
// At the end one line puts these figures beside the media session's
// per-frame receive latency (the same measurement media_session_bench
// prints).
//
// Runs itself inside a fresh network namespace (loopback and a veth pair of
// its own, nothing leaves the machine): it re-executes under `unshare -n`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_calls.hpp"
// The driver reports a host that does not close as a test failure; here,
// without a test framework, on the error stream.
#ifndef ADD_FAILURE
#include <iostream>
struct BenchFailureLine {
  ~BenchFailureLine() { std::cerr << '\n'; }
  template <typename T>
  BenchFailureLine& operator<<(const T& value) {
    std::cerr << value;
    return *this;
  }
};
#define ADD_FAILURE() BenchFailureLine{} << "engine_session_bench: "
#endif
#include "engine_driver.hpp"
#include "lumaphore/engine/boundary.h"
#include "receive_latency.hpp"
#include "recording_runtime.hpp"

namespace {

using namespace lumaphore::engine::testing;
using namespace lumaphore::engine::testing::e2e_driver;

constexpr const char* kInNamespace = "LUMAPHORE_BENCH_NAMESPACE";

struct Engine {
  EngineExports exports;
  RecordingRuntime& rt = RecordingRuntime::instance();
  bool ready = false;

  Engine() {
    void* handle = open_engine();
    if (handle == nullptr) return;
    exports = EngineExports::from_library(handle);
    if (exports.attach_ui_runtime(rt.table()) != 0) return;
    exports.set_post_object(&RecordingRuntime::post_object);
    ready = install_shell(handle);
  }
  std::uint8_t call(std::int32_t id, const Args& args = {}) {
    const auto port = rt.open_port();
    call_async(exports, id, port, args.bytes());
    auto got = rt.wait_next(port);
    return got && !got->empty() ? (*got)[0] : 0xff;
  }
  std::uint64_t published() {
    EnvelopeReader r(call_sync(exports, LUMAPHORE_FN_video_frames_published));
    r.action();
    return r.u64();
  }
  struct Latency {
    double p50_ms = 0;
    double p95_ms = 0;
    double host_p50_ms = 0;
    std::uint32_t inputs = 0;
  };
  // video_latency: the summary of the last 3 s, none without samples.
  std::optional<Latency> latency() {
    EnvelopeReader r(call_sync(exports, LUMAPHORE_FN_video_latency));
    if (r.action() != LUMAPHORE_ACTION_SUCCESS || r.u8() == 0) return std::nullopt;
    Latency l;
    l.p50_ms = r.f64();
    l.p95_ms = r.f64();
    l.host_p50_ms = r.f64();
    l.inputs = r.u32();
    return l;
  }
};

// What the last line of the run prints.
struct Figures {
  std::vector<double> first_picture_ms;
  std::vector<double> p50_ms;
  std::vector<double> p95_ms;
  std::vector<double> inputs;
};
Figures& figures() {
  static Figures f;
  return f;
}

// The middle value (the mean of the two middle ones for an even count), as
// the benchmark's own median aggregate; 0 without values.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

Engine& engine() {
  static Engine e;
  return e;
}

void BM_StartToFirstPublishedPicture(benchmark::State& state) {
  auto& e = engine();
  if (!e.ready) {
    state.SkipWithError("engine library not usable");
    return;
  }
  for (auto _ : state) {
    const auto key = lumaphore::network::SessionKey::generate();
    Host host(key);
    if (!host.ok()) {
      state.SkipWithError("test host not created");
      return;
    }
    const auto before = e.published();
    const auto started = Clock::now();
    if (e.call(LUMAPHORE_FN_start_video_session, lan_start_args(host, key)) != LUMAPHORE_ACTION_SUCCESS) {
      state.SkipWithError("start refused");
      return;
    }
    const bool shown = eventually([&] { return e.published() > before; }, 20s);
    const auto took = std::chrono::duration<double>(Clock::now() - started).count();
    e.call(LUMAPHORE_FN_stop_video_session);
    eventually([] { return threads_named("lumaphore-vsess") == 0; }, 5s);
    if (!shown) {
      state.SkipWithError("no picture within 20 s");
      return;
    }
    state.SetIterationTime(took);
    figures().first_picture_ms.push_back(took * 1000.0);
  }
}
BENCHMARK(BM_StartToFirstPublishedPicture)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Inputs of one burst: key down and up of 'a' in turn, 40 to 70 ms apart
// (more than a frame of the host's 30 per second, at random phases to its
// frames), for 2.5 s: all of them inside video_latency's 3-second window.
constexpr auto kBurst = 2500ms;
constexpr int kMinGapMs = 40;
constexpr int kMaxGapMs = 70;

void BM_InputToPictureLatency(benchmark::State& state) {
  auto& e = engine();
  if (!e.ready) {
    state.SkipWithError("engine library not usable");
    return;
  }
  std::mt19937 rng(0x1a7e);  // the same intervals in every run
  std::uniform_int_distribution<int> gap(kMinGapMs, kMaxGapMs);
  for (auto _ : state) {
    const auto key = lumaphore::network::SessionKey::generate();
    Host host(key, /*mark_latency=*/true);
    if (!host.ok()) {
      state.SkipWithError("test host not created");
      return;
    }
    const auto before = e.published();
    if (e.call(LUMAPHORE_FN_start_channel_input_session) != LUMAPHORE_ACTION_SUCCESS ||
        e.call(LUMAPHORE_FN_start_video_session, lan_start_args(host, key)) != LUMAPHORE_ACTION_SUCCESS) {
      state.SkipWithError("start refused");
      return;
    }
    // Streaming, and no sample of an earlier session left in the window.
    const bool streaming = eventually([&] { return e.published() >= before + 10; }, 20s) &&
                           eventually([&] { return !e.latency().has_value(); }, 5s);
    std::optional<Engine::Latency> got;
    std::uint64_t sent = 0;
    if (streaming) {
      const auto end = Clock::now() + kBurst;
      bool down = true;
      while (Clock::now() < end) {
        if (e.call(LUMAPHORE_FN_send_key_event, Args().u32(0x04).boolean(down).u32(0)) != LUMAPHORE_ACTION_SUCCESS) break;
        ++sent;
        down = !down;
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
      }
      // The last input's frame is out within a few frames.
      std::this_thread::sleep_for(200ms);
      got = e.latency();
    }
    const auto marked = host.test_host().frames_marked();
    e.call(LUMAPHORE_FN_stop_video_session);
    e.call(LUMAPHORE_FN_stop_input_session);
    eventually([] { return threads_named("lumaphore-vsess") == 0; }, 5s);
    if (!streaming) {
      state.SkipWithError("no pictures within 20 s");
      return;
    }
    if (!got) {
      state.SkipWithError("video_latency has no samples");
      return;
    }
    state.SetIterationTime(got->p50_ms / 1000.0);
    state.counters["p50_ms"] = got->p50_ms;
    state.counters["p95_ms"] = got->p95_ms;
    state.counters["host_p50_ms"] = got->host_p50_ms;
    state.counters["inputs"] = got->inputs;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["marked"] = static_cast<double>(marked);
    figures().p50_ms.push_back(got->p50_ms);
    figures().p95_ms.push_back(got->p95_ms);
    figures().inputs.push_back(got->inputs);
  }
}
BENCHMARK(BM_InputToPictureLatency)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInNamespace) == nullptr) {
    // Into a namespace of our own, then run again from there.
    std::vector<std::string> words = {
        "unshare", "-n", "sh", "-c",
        "ip link set lo up && ip link add lma type veth peer name lmb && "
        "ip addr add 10.213.0.1/24 dev lma && ip addr add 10.213.0.2/24 dev lmb && "
        "ip link set lma up && ip link set lmb up && "
        "LUMAPHORE_BENCH_NAMESPACE=1 STUN_URLS= exec \"$0\" \"$@\""};
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> exec_argv;
    for (auto& w : words) exec_argv.push_back(w.data());
    exec_argv.push_back(nullptr);
    ::execvp("unshare", exec_argv.data());
    std::perror("unshare");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The engine's figures beside the media session's per-frame receive latency.
  const auto& f = figures();
  const auto receive = lumaphore::bench::receive_latencies_us();
  std::printf("start_video_session to first published picture: median %.1f ms (%zu runs); "
              "input to picture (video_latency): p50 %.1f ms p95 %.1f ms (median of %zu bursts, %.0f inputs each); "
              "per-frame receive latency: p50 %.1f us p99 %.1f us (%zu frames)\n",
              median(f.first_picture_ms), f.first_picture_ms.size(), median(f.p50_ms), median(f.p95_ms),
              f.p50_ms.size(), median(f.inputs), lumaphore::bench::percentile(receive, 0.5),
              lumaphore::bench::percentile(receive, 0.99), receive.size());
  // The process's first session against the later ones: what a session pays
  // only the first time.
  if (f.first_picture_ms.size() >= 2) {
    const std::vector<double> later(f.first_picture_ms.begin() + 1, f.first_picture_ms.end());
    std::printf("first session of the process: %.1f ms to the first picture, later ones median %.1f ms\n",
                f.first_picture_ms.front(), median(later));
  }
  benchmark::Shutdown();
  return 0;
}
