#pragma once

// A benchmark main that, after the usual console report, prints the ratio of
// named pairs of benchmarks: LUMAPHORE_BENCH_MAIN({{"ours", "reference"}, ...}).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumaphore::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

// Times one whole run of `once` per iteration (it returns seconds, or a
// negative value when the run failed, which skips the benchmark with `failure`).
template <class Once>
void time_each_run(benchmark::State& state, Once once, const char* failure) {
  for (auto _ : state) {
    const double seconds = once();
    if (seconds < 0) {
      state.SkipWithError(failure);
      return;
    }
    state.SetIterationTime(seconds);
  }
}

inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, reference] : pairs) {
    auto a = reporter.times().find(ours);
    auto b = reporter.times().find(reference);
    if (a == reporter.times().end() || b == reporter.times().end() || b->second <= 0) continue;
    std::printf("ratio %s / %s = %.2f\n", ours.c_str(), reference.c_str(), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace lumaphore::bench

#define LUMAPHORE_BENCH_MAIN(...)                                    \
  int main(int argc, char** argv) {                                  \
    return ::lumaphore::bench::run_with_ratios(argc, argv, __VA_ARGS__); \
  }
