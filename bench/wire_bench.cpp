// Encode+frame and decode of the control channel's typical messages. The
// clipboard decode is set beside a memcpy of the same bytes; the allocation
// counter shows that small messages need nothing beyond their output buffer.

#include <cstring>

#include "alloc_counter.hpp"
#include "bench_main.hpp"
#include "lumaphore/network/wire.hpp"

namespace {

using namespace lumaphore::protocol;
namespace wire = lumaphore::network::wire;

InputEvent key_event() {
  return InputEvent{ScanCodeEvent{0x1E, KeyDirection::Down, kModShift, 1765870000000000}};
}
InputEvent mouse_move() {
  return InputEvent{MouseEvent{MouseKind::Move, 31000, 17000, MouseButton::Left, 0, 0, 1765870000000000}};
}
// Each line is 27 bytes in UTF-8, so the loop stops at 152 lines, 4104 bytes, and the cut to 4080
// leaves 151 whole lines and "cli". The cut thus falls in ASCII; another line or length could
// split a three-byte Hangul character.
HostEvent clipboard_4k() {
  // Mostly ASCII with some Hangul, as clipboard text tends to be.
  std::string text;
  while (text.size() < 4096 - 16) text += "clipboard line 한글 text\n";
  text.resize(4096 - 16);
  return HostEvent{HostEvent::Clipboard{text}};
}

// The event is built once, outside the timed loop. The counter is read just before and after the
// encode, so only the allocations made in between are added; dividing by the iterations gives 1
// when each encode allocates once.
template <class Make>
void encode_bench(benchmark::State& state, Make make) {
  const auto event = make();
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = lumaphore::bench::allocation_count();
    auto frame = wire::encode_input_event_frame(event);
    allocations += lumaphore::bench::allocation_count() - before;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations) / state.iterations());
}

// The frame is encoded once beforehand, so only decoding is timed. The dereference relies on that
// encode succeeding.
template <class Make>
void decode_bench(benchmark::State& state, Make make) {
  const auto frame = *wire::encode_input_event_frame(make());
  for (auto _ : state) {
    auto event = wire::decode_input_event_frame(ByteView(frame));
    benchmark::DoNotOptimize(event);
  }
}

void BM_EncodeKey(benchmark::State& s) { encode_bench(s, key_event); }
void BM_EncodeMouseMove(benchmark::State& s) { encode_bench(s, mouse_move); }
void BM_DecodeKey(benchmark::State& s) { decode_bench(s, key_event); }
void BM_DecodeMouseMove(benchmark::State& s) { decode_bench(s, mouse_move); }

void BM_EncodeClipboard4K(benchmark::State& state) {
  const HostEvent event = clipboard_4k();
  for (auto _ : state) {
    auto frame = wire::encode_host_event_frame(event);
    benchmark::DoNotOptimize(frame);
  }
  // Counts a nominal 4096 bytes per iteration, whereas the decode and memcpy benchmarks count the
  // real frame size.
  state.SetBytesProcessed(state.iterations() * 4096);
}

void BM_DecodeClipboard4K(benchmark::State& state) {
  const auto frame = *wire::encode_host_event_frame(clipboard_4k());
  for (auto _ : state) {
    auto event = wire::decode_host_event_frame(ByteView(frame));
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// The floor for the decode: copying the same bytes into a fresh string.
void BM_Memcpy4K(benchmark::State& state) {
  // The same frame as in the clipboard decode, so both report throughput over an equal byte count.
  const auto frame = *wire::encode_host_event_frame(clipboard_4k());
  for (auto _ : state) {
    // Built inside the loop, so the time includes allocating and zero-filling the string before
    // the copy.
    std::string copy(frame.size(), '\0');
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

BENCHMARK(BM_EncodeKey);
BENCHMARK(BM_EncodeMouseMove);
BENCHMARK(BM_DecodeKey);
BENCHMARK(BM_DecodeMouseMove);
BENCHMARK(BM_EncodeClipboard4K);
BENCHMARK(BM_DecodeClipboard4K);
BENCHMARK(BM_Memcpy4K);

}  // namespace

LUMAPHORE_BENCH_MAIN({{"BM_DecodeClipboard4K", "BM_Memcpy4K"}})
