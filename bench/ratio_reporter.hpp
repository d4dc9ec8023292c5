#pragma once

// A console reporter that also keeps each benchmark's real time per
// iteration, so that a benchmark binary can print the ratio of two of them
// after the run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace lumaphore::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "label: a / b = ratio" when both benchmarks ran.
  void print_ratio(const char* label, const std::string& a, const std::string& b) const {
    auto ia = times_.find(a), ib = times_.find(b);
    if (ia == times_.end() || ib == times_.end() || ib->second <= 0) return;
    std::printf("%s: %s / %s = %.2f\n", label, a.c_str(), b.c_str(), ia->second / ib->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace lumaphore::bench
