// Cross-check of the stereo ADPCM decoder against FFmpeg's QuickTime IMA
// ADPCM decoder: the same codes and channel states, re-packed into
// QuickTime blocks, must give the same samples.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ima_qt_reference.hpp"
#include "lumaphore/protocol/audio.hpp"

namespace lumaphore::protocol {
namespace {

std::vector<std::int16_t> ours(const Bytes& packet) {
  const Bytes pcm = adpcm_decode_stereo(packet);
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  return out;
}

std::vector<std::int16_t> ffmpeg(const Bytes& packet) {
  const std::size_t frames = packet.size() - kAdpcmHeaderBytes;
  auto blocks = reference::repack_as_quicktime(packet);
  const std::size_t size = blocks.size();
  blocks.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  const std::size_t padded = (frames + reference::kQtBlockFrames - 1) / reference::kQtBlockFrames *
                             reference::kQtBlockFrames;
  std::vector<std::int16_t> out(2 * padded);
  reference::QuickTimeImaDecoder decoder;
  EXPECT_EQ(decoder.decode(blocks.data(), size, out.data()), padded);
  out.resize(2 * frames);
  return out;
}

Bytes header(std::int16_t left, int left_index, std::int16_t right, int right_index) {
  auto l = static_cast<std::uint16_t>(left), r = static_cast<std::uint16_t>(right);
  return {static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(left_index),
          static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(right_index)};
}

std::int16_t multiple_of_128(std::mt19937& rng) {
  return static_cast<std::int16_t>(static_cast<int>(rng() % 512) * 128 - 32768);
}

TEST(AdpcmAgainstFfmpeg, RandomCodesAndStates) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    Bytes packet = header(multiple_of_128(rng), static_cast<int>(rng() % 89), multiple_of_128(rng),
                          static_cast<int>(rng() % 89));
    const std::size_t frames = 1 + rng() % 2000;  // whole and partial blocks
    for (std::size_t i = 0; i < frames; ++i) packet.push_back(static_cast<std::uint8_t>(rng()));
    ASSERT_EQ(ours(packet), ffmpeg(packet)) << "round " << round;
  }
}

TEST(AdpcmAgainstFfmpeg, SaturationAndIndexLimits) {
  // Runs of the largest codes pin predictors at both ends and the step index
  // at 88; runs of small codes walk the index down to 0.
  struct Case {
    const char* name;
    Bytes head;
    std::vector<std::pair<std::uint8_t, std::size_t>> runs;  // code byte, count
  };
  const std::vector<Case> cases = {
      {"both ends", header(32640, 80, -32768, 80), {{0x7F, 300}, {0xF7, 300}, {0x00, 200}, {0x88, 300}}},
      {"index floor", header(0, 0, 0, 88), {{0x00, 150}, {0x33, 200}, {0xBB, 200}, {0x4C, 90}}},
      {"alternating", header(-128, 40, 128, 40), {{0x7F, 1}, {0xF7, 1}, {0x7F, 1}, {0xF7, 1}, {0x6E, 700}}},
  };
  for (const auto& c : cases) {
    Bytes packet = c.head;
    for (auto [code, count] : c.runs) packet.insert(packet.end(), count, code);
    ASSERT_EQ(ours(packet), ffmpeg(packet)) << c.name;
  }
}

TEST(AdpcmAgainstFfmpeg, EncodedMusicLikeSignal) {
  // Codes as the host's encoder makes them from a chord with a decay.
  std::vector<std::int16_t> pcm_samples;
  for (int i = 0; i < 48000 / 10; ++i) {
    const double t = i / 48000.0;
    const double env = std::exp(-3 * t);
    const double l = 0.5 * std::sin(2 * std::numbers::pi * 220 * t) + 0.3 * std::sin(2 * std::numbers::pi * 554 * t);
    const double r = 0.6 * std::sin(2 * std::numbers::pi * 330 * t + 1) + 0.3 * std::sin(2 * std::numbers::pi * 1760 * t);
    pcm_samples.push_back(static_cast<std::int16_t>(32000 * env * l));
    pcm_samples.push_back(static_cast<std::int16_t>(32000 * env * r));
  }
  // The header takes the first frame; start on multiples of 128 so the
  // reference's first block header is exact.
  pcm_samples[0] = 0;
  pcm_samples[1] = 256;
  Bytes pcm;
  for (std::int16_t s : pcm_samples) {
    pcm.push_back(static_cast<std::uint8_t>(s));
    pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  const Bytes packet = adpcm_encode_stereo(pcm);
  ASSERT_EQ(packet.size(), kAdpcmHeaderBytes + pcm_samples.size() / 2);
  ASSERT_EQ(ours(packet), ffmpeg(packet));
}

}  // namespace
}  // namespace lumaphore::protocol
