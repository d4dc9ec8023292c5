// find_latency_sei on 200 KB access units beside one memchr pass over the
// same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "lumaphore/protocol/latency.hpp"
#include "alloc_counter.hpp"
#include "bench_main.hpp"

namespace {

using namespace lumaphore::protocol;

constexpr std::size_t kPayloadBytes = 200 * 1024;
constexpr std::uint8_t kAbsent = 0xFF;  // never in the access units, so memchr reads them all

const Bytes kSps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
const Bytes kPps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x0F, 0xC8};
constexpr LatencyMarker kMarker{1'734'000'000'123'456ULL, 2'345};

// A NAL unit of the given header with a random, emulation-prevented payload.
Bytes random_nal(std::uint8_t header, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes nal = {0x00, 0x00, 0x00, 0x01, header};
  int zeros = 0;
  while (nal.size() < size) {
    auto b = static_cast<std::uint8_t>(rng());
    if (b == kAbsent) b = 0xFE;
    if (zeros == 2 && b < 4) {
      nal.push_back(0x03);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  nal.push_back(0x80);
  return nal;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The usual shape: parameter sets, the marker, then one big IDR slice.
const Bytes& typical_au() {
  static const Bytes au = join({kSps, kPps, latency_sei_nal(kMarker), random_nal(0x65, kPayloadBytes, 1)});
  return au;
}

// The worst shape: 200 KB of non-slice data (filler) before the marker and
// the slice, so the whole unit is searched for start codes.
const Bytes& worst_au() {
  static const Bytes au =
      join({kSps, kPps, random_nal(0x0C, kPayloadBytes, 2), latency_sei_nal(kMarker), random_nal(0x65, 64, 3)});
  return au;
}

void run_find(benchmark::State& state, const Bytes& au) {
  if (find_latency_sei(au) != kMarker) {
    state.SkipWithError("marker not found");
    return;
  }
  const std::size_t allocations = lumaphore::bench::allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(find_latency_sei(au));
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(lumaphore::bench::allocation_count() - allocations), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}

void run_memchr(benchmark::State& state, const Bytes& au) {
  if (std::memchr(au.data(), kAbsent, au.size()) != nullptr) {
    state.SkipWithError("probe byte present");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(au.data(), kAbsent, au.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}

void FindLatencySeiTypical(benchmark::State& state) { run_find(state, typical_au()); }
void MemchrTypical(benchmark::State& state) { run_memchr(state, typical_au()); }
void FindLatencySeiWorst(benchmark::State& state) { run_find(state, worst_au()); }
void MemchrWorst(benchmark::State& state) { run_memchr(state, worst_au()); }
BENCHMARK(FindLatencySeiTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(MemchrTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(FindLatencySeiWorst)->Unit(benchmark::kMicrosecond);
BENCHMARK(MemchrWorst)->Unit(benchmark::kMicrosecond);

}  // namespace

// The search's time over one memchr pass on the same bytes (goal: at most 2).
LUMAPHORE_BENCH_MAIN({{"FindLatencySeiTypical", "MemchrTypical"}, {"FindLatencySeiWorst", "MemchrWorst"}})
