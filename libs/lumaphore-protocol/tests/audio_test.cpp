#include "lumaphore/protocol/audio.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace lumaphore::protocol {
namespace {

using test::b;

std::vector<std::int16_t> samples_of(const Bytes& pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
  return out;
}

Bytes pcm_of(const std::vector<std::int16_t>& samples) {
  Bytes out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
  }
  return out;
}

// ---------------------------------------------------------------- packets

TEST(AudioPacket, DecodesEveryFieldInWireOrder) {
  const Bytes wire = b({0x01, 0xAC, 0x02, 0x02, 0xFF, 0x04, 0x07, 0x02, 0xAA, 0xBB});
  auto p = decode_audio_packet(wire);
  ASSERT_TRUE(p.ok()) << describe(p.error());
  EXPECT_EQ(*p, (AudioPacket{1, 300, 2, 0xFF, AudioFormat::ImaAdpcmStereo, 7, b({0xAA, 0xBB})}));

  Bytes again;
  Writer w(again);
  encode(w, *p);
  EXPECT_EQ(again, wire);

  // Trailing bytes after the packet are not part of it.
  Bytes longer = wire;
  longer.push_back(0x55);
  EXPECT_EQ(*decode_audio_packet(longer), *p);
}

TEST(AudioPacket, FormatIndexes) {
  // 0..4 decode (1..3 exist but are not played), 5 and above are refused.
  for (int format = 0; format < 8; ++format) {
    const Bytes wire = b({0, 0, 0, 0, format, 0, 0});
    auto p = decode_audio_packet(wire);
    if (format <= 4) {
      ASSERT_TRUE(p.ok()) << format;
      EXPECT_EQ(static_cast<int>(p->format), format);
      EXPECT_TRUE(p->data.empty());
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error(), DecodeError::BadVariantIndex);
    }
  }
}

TEST(AudioPacket, RejectsShortAndMalformedInput) {
  const Bytes wire = b({0x01, 0xAC, 0x02, 0x02, 0xFF, 0x04, 0x07, 0x02, 0xAA, 0xBB});
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto p = decode_audio_packet(ByteView(wire.data(), n));
    ASSERT_FALSE(p.ok()) << n;
    EXPECT_EQ(p.error(), DecodeError::UnexpectedEnd) << n;
  }
  // A data length far beyond the message fails before anything is allocated.
  const Bytes huge = b({0, 0, 0, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1, 2});
  EXPECT_EQ(decode_audio_packet(huge).error(), DecodeError::UnexpectedEnd);
  // sixth is a u16: a third varint byte above 3 does not fit.
  const Bytes wide = b({0, 0, 0, 0, 0, 0x80, 0x80, 0x04, 0});
  EXPECT_EQ(decode_audio_packet(wide).error(), DecodeError::BadVarint);
}

// ------------------------------------------------------------ ADPCM decode

TEST(AdpcmDecode, HandComputedFrames) {
  // Left 0 at index 0, right 100 at index 10.
  //  7F: left code 7, step 7: 0 + 7 + 3 + 1 = 11 -> 11, index 8;
  //      right code F, step 19: -(2 + 19 + 9 + 4) -> 66, index 18.
  //  80: left code 8, step 16: -2 -> 9, index 7;
  //      right code 0, step 41: +5 -> 71, index 17.
  const Bytes packet = b({0x00, 0x00, 0x00, 0x64, 0x00, 0x0A, 0x7F, 0x80});
  EXPECT_EQ(adpcm_decode_stereo(packet), b({0x0B, 0x00, 0x42, 0x00, 0x09, 0x00, 0x47, 0x00}));
}

TEST(AdpcmDecode, HeaderAloneIsNotASample) {
  // Smallest step 7 contributes 7 >> 3 = 0, so one 00 code repeats the header.
  const Bytes packet = b({0xE8, 0x03, 0x00, 0x18, 0xFC, 0x00, 0x00});
  EXPECT_EQ(adpcm_decode_stereo(packet), b({0xE8, 0x03, 0x18, 0xFC}));
  for (std::size_t n = 0; n <= kAdpcmHeaderBytes; ++n)
    EXPECT_TRUE(adpcm_decode_stereo(ByteView(packet.data(), n)).empty()) << n;
}

TEST(AdpcmDecode, StepIndexAbove88CountsAs88) {
  Bytes at88 = b({0x00, 0x00, 88, 0x00, 0x00, 88, 0x17, 0x3C, 0x91, 0xE4});
  Bytes at200 = at88;
  at200[2] = 200;
  at200[5] = 255;
  Bytes at87 = at88;
  at87[2] = 87;
  EXPECT_EQ(adpcm_decode_stereo(at200), adpcm_decode_stereo(at88));
  EXPECT_NE(adpcm_decode_stereo(at87), adpcm_decode_stereo(at88));
  // The first left code 1 at index 88: 32767/8 + 32767/4 = 4095 + 8191.
  EXPECT_EQ(samples_of(adpcm_decode_stereo(at200))[0], 12286);
}

TEST(AdpcmDecode, PredictorSaturatesAtBothEnds) {
  // Left 32767 with positive codes, right -32768 with negative codes, both at
  // the largest step: the predictors stay pinned.
  const Bytes packet = b({0xFF, 0x7F, 88, 0x00, 0x80, 88, 0x7F, 0x7F, 0x0F});
  EXPECT_EQ(samples_of(adpcm_decode_stereo(packet)),
            (std::vector<std::int16_t>{32767, -32768, 32767, -32768, 32767, -32768}));
}

TEST(AdpcmDecode, StereoPathMatchesPerChannelSteps) {
  // The stereo decoder inlines its steps; it must agree with decode_sample,
  // including clamped predictors and step indexes at 0 and 88.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Bytes packet(kAdpcmHeaderBytes + 1 + rng() % 700);
    for (auto& x : packet) x = static_cast<std::uint8_t>(rng());
    AdpcmChannelState left{static_cast<std::int16_t>(packet[0] | (packet[1] << 8)),
                           std::min<int>(packet[2], 88)};
    AdpcmChannelState right{static_cast<std::int16_t>(packet[3] | (packet[4] << 8)),
                            std::min<int>(packet[5], 88)};
    std::vector<std::int16_t> expected;
    for (std::size_t i = kAdpcmHeaderBytes; i < packet.size(); ++i) {
      expected.push_back(left.decode_sample(packet[i] >> 4));
      expected.push_back(right.decode_sample(packet[i] & 0x0F));
    }
    ASSERT_EQ(samples_of(adpcm_decode_stereo(packet)), expected) << round;
  }
}

TEST(AdpcmDecode, IntoCallerBuffer) {
  const Bytes packet = b({0x00, 0x00, 0x00, 0x64, 0x00, 0x0A, 0x7F, 0x80});
  std::vector<std::uint8_t> out(adpcm_decoded_size(packet.size()) + 3, 0xEE);
  EXPECT_EQ(adpcm_decode_stereo_into(packet, out), 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), adpcm_decode_stereo(packet));
  EXPECT_EQ(out[8], 0xEE);
  // A buffer too small for the packet is left alone.
  std::vector<std::uint8_t> small(7, 0xEE);
  EXPECT_EQ(adpcm_decode_stereo_into(packet, small), 0u);
  EXPECT_EQ(small, std::vector<std::uint8_t>(7, 0xEE));
}

// ------------------------------------------------------------ ADPCM encode

TEST(AdpcmEncode, OneFrameIsHeaderAndZeroCode) {
  const Bytes frame = b({0x34, 0x12, 0xCC, 0xED});
  const Bytes packet = adpcm_encode_stereo(frame);
  EXPECT_EQ(packet, b({0x34, 0x12, 0x00, 0xCC, 0xED, 0x00, 0x00}));
  EXPECT_EQ(adpcm_decode_stereo(packet), frame);
}

TEST(AdpcmEncode, HandComputedCodes) {
  // Second frame: left +100 from 0 at step 7 -> 4|2|1 = 7; right -5 -> 8|2|1 = B.
  const Bytes pcm = pcm_of({0, 0, 100, -5});
  EXPECT_EQ(adpcm_encode_stereo(pcm), b({0, 0, 0, 0, 0, 0, 0x00, 0x7B}));
}

TEST(AdpcmEncode, RefusesPartialFrames) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 10u})
    EXPECT_TRUE(adpcm_encode_stereo(Bytes(n, 0x11)).empty()) << n;
}

TEST(AdpcmEncode, DecoderFollowsTheEncoder) {
  // A loud two-tone signal with full-scale steps: the decoded signal tracks the
  // input, and the encoder's own state is what the decoder reconstructs.
  std::vector<std::int16_t> in;
  for (int i = 0; i < 4800; ++i) {
    const double t = i / 48000.0;
    in.push_back(static_cast<std::int16_t>(20000 * std::sin(2 * std::numbers::pi * 440 * t)));
    in.push_back(static_cast<std::int16_t>(i % 1200 < 600 ? 32767 : -32768));
  }
  const Bytes packet = adpcm_encode_stereo(pcm_of(in));
  ASSERT_EQ(packet.size(), kAdpcmHeaderBytes + in.size() / 2);
  const auto out = samples_of(adpcm_decode_stereo(packet));
  ASSERT_EQ(out.size(), in.size());

  AdpcmChannelState left{in[0], 0}, right{in[1], 0};
  double err = 0;
  for (std::size_t i = 0; i < in.size(); i += 2) {
    left.encode_sample(in[i]);
    right.encode_sample(in[i + 1]);
    ASSERT_EQ(out[i], left.predictor) << i;
    ASSERT_EQ(out[i + 1], right.predictor) << i;
    if (i >= 200) err = std::max(err, std::abs(double(out[i]) - in[i]));
  }
  EXPECT_LT(err, 2500);  // the sine after the step size has settled
}

}  // namespace
}  // namespace lumaphore::protocol
