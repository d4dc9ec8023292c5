// Through the engine's C boundary (the real shared library, dlopen'ed, with
// the recording runtime standing in for the user interface): the time from
// start_video_session to the first picture published to the shell, against
// the test host over local-network signaling with a session key. Each
// repetition is a whole new session; the median of 10 is reported.
//
// Runs itself inside a fresh network namespace (loopback and a veth pair of
// its own, nothing leaves the machine): it re-executes under `unshare -n`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_calls.hpp"
#include "engine_driver.hpp"
#include "lumaphore/engine/boundary.h"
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
};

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
    const auto args = Args()
                          .opt_text(host.address())
                          .u8(1)
                          .i32(0)
                          .opt_text(std::nullopt)
                          .opt_text(std::nullopt)
                          .opt_text(key.to_hex());
    const auto started = Clock::now();
    if (e.call(LUMAPHORE_FN_start_video_session, args) != LUMAPHORE_ACTION_SUCCESS) {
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
  }
}
BENCHMARK(BM_StartToFirstPublishedPicture)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
