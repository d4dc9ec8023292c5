// The decode pipeline on FFmpeg's decoder, with streams made on the spot.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "lumaphore/network/h264_receiver.hpp"
#include "lumaphore/video_decoder/ffmpeg.hpp"
#include "lumaphore/video_decoder/h264_fixture.hpp"
#include "pipeline_support.hpp"

namespace lumaphore::engine::media {
namespace {

namespace fx = platform::video_decoder::fixture;
using testing::Recorder;

std::vector<Bytes> stream(std::uint32_t w, std::uint32_t h, int frames, int first = 0) {
  auto s = fx::encode_h264({.width = w, .height = h, .frames = frames, .keyint = 15, .first_frame = first});
  return s ? *s : std::vector<Bytes>{};
}

// A stream with two picture parameter sets: two encodings of the same
// pictures, the first numbering its SPS and PPS 0, the second 1. The
// second's PPS, rewritten to name SPS 0 (the same as its own SPS 1 but for
// the id), is PPS 1 of the stream; its slices name PPS 1.
struct TwoPpsStream {
  std::vector<Bytes> pps0_units, pps1_units;
  Bytes sps0, pps0, pps1;
};
std::optional<TwoPpsStream> two_pps_stream(int frames) {
  auto a = fx::encode_h264({.width = 320, .height = 240, .frames = frames, .keyint = 15, .sps_id = 0});
  auto b = fx::encode_h264({.width = 320, .height = 240, .frames = frames, .keyint = 15, .sps_id = 1});
  if (!a || !b || a->size() != static_cast<std::size_t>(frames) || b->size() != a->size()) return std::nullopt;
  const auto sets0 = fx::parameter_sets(a->front());
  const auto sets1 = fx::parameter_sets(b->front());
  if (!sets0 || !sets1) return std::nullopt;
  return TwoPpsStream{std::move(*a), std::move(*b), sets0->first, sets0->second,
                      fx::with_pps_ids(sets1->second, 1, 0)};
}

// The unit's NAL units with its SPS and PPS replaced by `sets`.
Bytes with_sets(const Bytes& unit, const std::vector<Bytes>& sets) {
  std::vector<Bytes> nals;
  bool placed = false;
  for (auto& nal : fx::nal_units(unit)) {
    const auto type = nal[0] & 0x1F;
    if (type != 7 && type != 8) {
      nals.push_back(std::move(nal));
    } else if (!std::exchange(placed, true)) {
      nals.insert(nals.end(), sets.begin(), sets.end());
    }
  }
  return fx::annex_b(nals);
}

class FfmpegPipeline : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    rec.env["LUMAPHORE_ASYNC_DECODE"] = GetParam();
    rec.keep_pictures = true;
    pipeline.emplace(rec.hooks(state, *backend), false);
  }
  void feed_all(const std::vector<Bytes>& aus) {
    for (const auto& a : aus) {
      pipeline->queue_for_decode(0, a);
      ASSERT_TRUE(pipeline->step());
    }
  }
  // Decoders made so far.
  std::size_t decoders_made() {
    std::lock_guard lock(rec.mutex);
    return std::count(rec.info.begin(), rec.info.end(), "H264Decoder initialized (FFmpeg libavcodec software decode)");
  }
  // Waits for an asynchronous decoder's last pictures.
  void settle(std::uint64_t want) {
    for (int i = 0; i < 5000 && rec.count() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_ptr<vd::Backend> backend = platform::video_decoder::ffmpeg_backend({.threads = 2});
  VideoState state;
  Recorder rec;
  std::optional<DecodePipeline> pipeline;
  std::int64_t live_before = pixel_buffer::live_pixel_buffers();
};

TEST_P(FfmpegPipeline, DecodesEveryFrameAtEachSize) {
  for (const auto& [w, h] : {std::pair{320u, 240u}, std::pair{640u, 480u}}) {
    const auto before = rec.count();
    const auto aus = stream(w, h, 30);
    ASSERT_EQ(aus.size(), 30u) << "x264 through libavcodec is needed";
    pipeline->drop_decoder();
    feed_all(aus);
    settle(before + aus.size());
    EXPECT_EQ(rec.count() - before, aus.size()) << w << "x" << h;
    EXPECT_EQ(state.frame_size(), (VideoFrameSize{w, h}));
    EXPECT_EQ(rec.published.back().width(), w);
  }
  EXPECT_EQ(pipeline->restart_count(), 0u);
  EXPECT_TRUE(rec.warnings().empty());
  pipeline.reset();
  rec.published.clear();
  EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
}

TEST_P(FfmpegPipeline, FollowsASizeChangeMidStream) {
  auto aus = stream(320, 240, 20);
  const auto larger = stream(640, 480, 20, 20);
  ASSERT_EQ(aus.size(), 20u);
  ASSERT_EQ(larger.size(), 20u);
  aus.insert(aus.end(), larger.begin(), larger.end());
  feed_all(aus);
  settle(aus.size());
  EXPECT_EQ(rec.count(), aus.size());
  EXPECT_EQ(state.frame_size(), (VideoFrameSize{640, 480}));
  EXPECT_EQ(pipeline->restart_count(), 0u);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.published[19].width(), 320u);
  EXPECT_EQ(rec.published[20].width(), 640u);
}

TEST_P(FfmpegPipeline, SurvivesACorruptedAccessUnit) {
  auto aus = stream(320, 240, 60);
  ASSERT_EQ(aus.size(), 60u);
  // Garbage in the middle of a predicted frame's slice data.
  auto& victim = aus[5];
  for (std::size_t i = victim.size() / 3; i < victim.size(); i += 3) victim[i] ^= 0x5A;
  // And one unit that is nothing but a start code and noise.
  aus.insert(aus.begin() + 10, Bytes{0, 0, 0, 1, 0x41, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x03});
  feed_all(aus);
  // Concealment or a restart at a later keyframe (every 15 frames) are both
  // fine; the rest of the stream decodes.
  settle(35);
  EXPECT_GE(rec.count(), 35u) << ::testing::PrintToString(rec.warnings());
  EXPECT_LE(rec.count(), aus.size());
  pipeline.reset();
  rec.published.clear();
  EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
}

// The stream as the receive path hands it on: each NAL unit in an RTP packet
// of its own, through the receiver, into the pipeline. The viewer joined
// after the parameter sets of the first keyframe went by, and the host sends
// them only once more, with the second keyframe; the decoder is opened anew
// before the third. Every picture from the second keyframe on is shown, the
// third keyframe included, and no decode fails.
TEST_P(FfmpegPipeline, EachKeyframeReachesTheDecoderWithItsParameterSets) {
  auto aus = fx::encode_h264({.width = 320, .height = 240, .frames = 30, .keyint = 10});
  ASSERT_TRUE(aus && aus->size() == 30u) << "x264 through libavcodec is needed";
  network::H264Receiver rx;
  const auto t0 = network::H264Receiver::Clock::now();
  std::uint16_t seq = 0;
  int requests = 0;
  for (std::size_t i = 0; i < aus->size(); ++i) {
    const bool keyframe = i % 10 == 0;
    ASSERT_EQ(network::is_keyframe((*aus)[i]), keyframe) << i;
    if (i == 20) {
      // What a decoder restart does: a new decoder, and a keyframe wait
      // (after the pictures of the old one are out).
      settle(10);
      pipeline->drop_decoder();
      rx.force_keyframe_wait();
    }
    const auto nals = fx::nal_units((*aus)[i]);
    std::vector<Bytes> sent;
    for (const auto& nal : nals) {
      const auto type = nal[0] & 0x1F;
      if (i != 10 && (type == 7 || type == 8)) continue;
      sent.push_back(nal);
    }
    const auto now = t0 + std::chrono::milliseconds(16 * i);
    for (std::size_t n = 0; n < sent.size(); ++n) {
      for (const auto& unit : rx.push(seq++, n + 1 == sent.size(), sent[n], now)) {
        pipeline->queue_for_decode(0, unit);
        ASSERT_TRUE(pipeline->step());
      }
      if (rx.keyframe_request_due(now)) ++requests;
    }
  }
  settle(20);
  EXPECT_EQ(rec.count(), 20u);
  EXPECT_EQ(rx.counters().frames, 20u);
  EXPECT_EQ(rx.counters().frames_skipped, 10u);
  // One for the start, one for the restart.
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(pipeline->restart_count(), 0u);
  EXPECT_TRUE(rec.warnings().empty()) << ::testing::PrintToString(rec.warnings());
}

// A keyframe that brings two PPS and uses the first: [SPS 0, PPS 0, PPS 1,
// IDR slices naming PPS 0]. Every picture is shown.
TEST_P(FfmpegPipeline, AKeyframeWithTwoPictureParameterSetsDecodes) {
  const auto stream = two_pps_stream(15);
  ASSERT_TRUE(stream) << "x264 through libavcodec is needed";
  auto aus = stream->pps0_units;
  aus[0] = with_sets(aus[0], {stream->sps0, stream->pps0, stream->pps1});
  feed_all(aus);
  settle(aus.size());
  EXPECT_EQ(rec.count(), aus.size());
  EXPECT_EQ(pipeline->restart_count(), 0u);
  EXPECT_TRUE(rec.warnings().empty()) << ::testing::PrintToString(rec.warnings());
}

// The stream takes turns between PPS 0 and PPS 1 at each keyframe, and each
// keyframe comes with the SPS and the PPS its slices name, as the receiver
// leads it. Every picture is shown, by the one decoder made at the start.
TEST_P(FfmpegPipeline, PictureParameterSetsTakingTurnsKeepTheDecoder) {
  const auto stream = two_pps_stream(60);
  ASSERT_TRUE(stream) << "x264 through libavcodec is needed";
  std::vector<Bytes> aus;
  for (std::size_t i = 0; i < 60; ++i) {
    const bool second = i / 15 % 2 == 1;
    const auto& unit = second ? stream->pps1_units[i] : stream->pps0_units[i];
    ASSERT_EQ(network::is_keyframe(unit), i % 15 == 0) << i;
    aus.push_back(i % 15 != 0 ? unit : with_sets(unit, {stream->sps0, second ? stream->pps1 : stream->pps0}));
  }
  feed_all(aus);
  settle(aus.size());
  EXPECT_EQ(rec.count(), aus.size());
  EXPECT_EQ(decoders_made(), 1u);
  EXPECT_EQ(pipeline->restart_count(), 0u);
  EXPECT_TRUE(rec.warnings().empty()) << ::testing::PrintToString(rec.warnings());
}

INSTANTIATE_TEST_SUITE_P(Modes, FfmpegPipeline, ::testing::Values("0", "1"),
                         [](const auto& info) { return std::string(info.param[0] == '0' ? "sync" : "async"); });

}  // namespace
}  // namespace lumaphore::engine::media
