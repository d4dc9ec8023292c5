// A synchronous engine call through the C boundary (argument buffer, row
// lookup, decode, call, envelope), set beside a plain copy of the same
// bytes; the allocation counter shows what one call allocates.

#include <cstring>

#include "alloc_counter.hpp"
#include "bench_main.hpp"
#include "lumaphore/engine/boundary.h"

namespace {

const unsigned char kArgs[] = {3, 0, 0, 0, 'a', 'b', 'c'};

void SyncGreet(benchmark::State& state) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = lumaphore::bench::allocation_count();
    auto args = engine_buffer_new(sizeof kArgs);
    std::memcpy(args.ptr, kArgs, sizeof kArgs);
    auto result = engine_dispatch_sync(LUMAPHORE_FN_greet, args.ptr, args.len, args.len);
    benchmark::DoNotOptimize(result.ptr[0]);
    engine_free_sync_result(result.ptr, result.len);
    allocations += lumaphore::bench::allocation_count() - before;
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations) / state.iterations());
}
BENCHMARK(SyncGreet);

void CopyOnly(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char out[32];
    std::memcpy(out, kArgs, sizeof kArgs);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(CopyOnly);

}  // namespace

LUMAPHORE_BENCH_MAIN({{"SyncGreet", "CopyOnly"}})
