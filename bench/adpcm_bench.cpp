// One second of 48 kHz stereo ADPCM: our decoder against FFmpeg's QuickTime
// IMA ADPCM decoder on the same codes, in the same run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "bench_main.hpp"
#include "ima_qt_reference.hpp"
#include "lumaphore/protocol/audio.hpp"

namespace {

using namespace lumaphore::protocol;

constexpr int kRate = 48000;

// One second of a two-voice signal, encoded the way the host sends it.
const Bytes& one_second_packet() {
  static const Bytes packet = [] {
    Bytes pcm;
    pcm.reserve(kRate * 4);
    for (int i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double l = 0.5 * std::sin(2 * std::numbers::pi * 220 * t) + 0.2 * std::sin(2 * std::numbers::pi * 3100 * t);
      const double r = 0.6 * std::sin(2 * std::numbers::pi * 330 * t) + 0.2 * std::sin(2 * std::numbers::pi * 5300 * t);
      for (double v : {l, r}) {
        const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(30000 * v));
        pcm.push_back(static_cast<std::uint8_t>(s));
        pcm.push_back(static_cast<std::uint8_t>(s >> 8));
      }
    }
    return adpcm_encode_stereo(pcm);
  }();
  return packet;
}

void AdpcmDecodeOurs(benchmark::State& state) {
  const Bytes& packet = one_second_packet();
  for (auto _ : state) {
    Bytes pcm = adpcm_decode_stereo(packet);
    benchmark::DoNotOptimize(pcm.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(AdpcmDecodeOurs)->Unit(benchmark::kMicrosecond);

void AdpcmDecodeOursIntoBuffer(benchmark::State& state) {
  const Bytes& packet = one_second_packet();
  std::vector<std::uint8_t> out(adpcm_decoded_size(packet.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(adpcm_decode_stereo_into(packet, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(AdpcmDecodeOursIntoBuffer)->Unit(benchmark::kMicrosecond);

// FFmpeg gets all 750 blocks in one packet and keeps its planar output (no
// interleaving): the cheapest way to drive it.
void AdpcmDecodeFfmpeg(benchmark::State& state) {
  auto blocks = reference::repack_as_quicktime(one_second_packet());
  const std::size_t size = blocks.size();
  blocks.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  reference::QuickTimeImaDecoder decoder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.decode(blocks.data(), size, nullptr));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(AdpcmDecodeFfmpeg)->Unit(benchmark::kMicrosecond);

}  // namespace

// Ours over FFmpeg's time: below 1 means ours is faster.
LUMAPHORE_BENCH_MAIN({{"AdpcmDecodeOurs", "AdpcmDecodeFfmpeg"}, {"AdpcmDecodeOursIntoBuffer", "AdpcmDecodeFfmpeg"}})
