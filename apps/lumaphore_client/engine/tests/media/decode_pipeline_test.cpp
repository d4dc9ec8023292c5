#include "media/decode_pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "lumaphore/video_decoder/fake.hpp"
#include "pipeline_support.hpp"

namespace lumaphore::engine::media {
namespace {

using platform::video_decoder::FakeBackend;
using testing::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ue(v) codes of `values`, then a stop bit, in whole bytes.
Bytes ue_codes(std::initializer_list<unsigned> values) {
  Bytes out;
  std::size_t bits = 0;
  const auto put = [&](unsigned bit) {
    if (bits % 8 == 0) out.push_back(0);
    if (bit != 0) out.back() = static_cast<std::uint8_t>(out.back() | 0x80u >> bits % 8);
    ++bits;
  };
  for (const unsigned v : values) {
    int width = 0;
    while ((v + 1) >> (width + 1)) ++width;
    for (int i = 0; i < width; ++i) put(0);
    for (int i = width; i >= 0; --i) put(((v + 1) >> i) & 1);
  }
  put(1);
  return out;
}
// An SPS of this id (`tag` varies its later bytes) and a PPS of this id
// naming an SPS.
Bytes sps(unsigned id, std::uint8_t tag = 0) {
  Bytes out = {0x67, 0x42, 0xC0, 0x1E};
  const auto ids = ue_codes({id});
  out.insert(out.end(), ids.begin(), ids.end());
  out.push_back(tag);
  return out;
}
Bytes pps(unsigned id, unsigned sps_id = 0, std::uint8_t tag = 0) {
  Bytes out = {0x68};
  const auto ids = ue_codes({id, sps_id});
  out.insert(out.end(), ids.begin(), ids.end());
  out.push_back(tag);
  return out;
}
const Bytes kIdrSlice = {0x65, 0x11, 0x22, 0x33};
const Bytes kSlice = {0x61, 0x11, 0x22, 0x33};
// An Annex-B access unit of these NAL units.
Bytes unit(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}
// An Annex-B access unit with one NAL unit per type (SPS and PPS of id 0);
// `tag` varies the SPS bytes.
Bytes au(std::initializer_list<int> types, std::uint8_t tag = 0) {
  std::vector<Bytes> nals;
  for (const int t : types) {
    if (t == 7) nals.push_back(sps(0, tag));
    else if (t == 8) nals.push_back(pps(0));
    else nals.push_back({static_cast<std::uint8_t>(0x60 | t), 0x11, 0x22, 0x33});
  }
  return unit(nals);
}
const Bytes kKey = au({7, 8, 5});
const Bytes kDelta = au({1});

class Pipeline : public ::testing::Test {
 protected:
  void make(FakeBackend::Output output = FakeBackend::Output::inline_) {
    fake.set_output(output);
    pipeline.emplace(rec.hooks(state, fake), false);
  }
  void feed(const Bytes& bytes) {
    pipeline->queue_for_decode(state.session_generation(), bytes);
    ASSERT_TRUE(pipeline->step());
  }
  VideoState state;
  FakeBackend fake;
  Recorder rec;
  std::optional<DecodePipeline> pipeline;
};

TEST_F(Pipeline, AFirstUnitWithoutParameterSetsIsDroppedQuietly) {
  make();
  feed(kDelta);
  EXPECT_EQ(fake.formats_created(), 0);
  EXPECT_TRUE(fake.samples().empty());
  EXPECT_EQ(pipeline->restart_count(), 0u);
  EXPECT_EQ(state.frames_received.load(), 1u);
  EXPECT_EQ(state.decode_backlog.load(), 0u);
}

TEST_F(Pipeline, ThirtyUnitsWithoutAPictureRestart) {
  make();
  for (int i = 0; i < 29; ++i) feed(kDelta);
  EXPECT_EQ(pipeline->restart_count(), 0u);
  feed(kDelta);
  EXPECT_EQ(pipeline->restart_count(), 1u);
  EXPECT_THAT(rec.warnings(), ElementsAre("video decoder restart #1: no pictures from the decoder"));
  EXPECT_EQ(rec.keyframe_requests, 1);
  EXPECT_TRUE(pipeline->waiting_for_keyframe());
  // Non-keyframes are now dropped without counting; a keyframe decodes.
  for (int i = 0; i < 40; ++i) feed(kDelta);
  EXPECT_EQ(pipeline->restart_count(), 1u);
  EXPECT_TRUE(fake.samples().empty());
  feed(kKey);
  EXPECT_FALSE(pipeline->waiting_for_keyframe());
  EXPECT_EQ(fake.samples().size(), 1u);
  EXPECT_EQ(rec.count(), 1u);
}

TEST_F(Pipeline, TheSameParameterSetsKeepTheSessionAChangedSpsMakesANewOne) {
  make();
  feed(kKey);
  feed(kDelta);
  feed(kKey);
  EXPECT_EQ(fake.sessions().size(), 1u);
  feed(au({7, 8, 5}, 9));
  ASSERT_EQ(fake.sessions().size(), 2u);
  EXPECT_EQ(fake.sessions()[1].sps, std::vector<Bytes>{sps(0, 9)});
  // Samples hold no parameter sets; the frame index goes on counting.
  const auto samples = fake.samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].bytes, (Bytes{0, 0, 0, 4, 0x65, 0x11, 0x22, 0x33}));
  EXPECT_EQ(samples[3].frame_index, 4u);
  EXPECT_EQ(rec.count(), 4u);
  EXPECT_THAT(rec.info, ::testing::Contains("H264Decoder initialized (fake decoder)"));
}

// A stream may number several parameter sets, and its slices name the PPS
// they use: the decoder is given every set under its id, those known when
// it was made in its format, later ones ahead of the next picture's slices.
// Only a known id given other bytes makes a new decoder.
TEST_F(Pipeline, EveryParameterSetReachesTheDecoderByItsId) {
  using Nals = std::vector<Bytes>;
  struct Case {
    const char* name;
    std::vector<Bytes> units;
    std::size_t sessions;
    Nals format_sps, format_pps;  // of the last session
    std::vector<Nals> samples;
  };
  const Bytes s0 = sps(0), p0 = pps(0), p1 = pps(1), idr = kIdrSlice, sl = kSlice;
  const Case cases[] = {
      {"a second PPS in the keyframe", {unit({s0, p0, p1, idr}), unit({sl})}, 1, {s0}, {p0, p1}, {{idr}, {sl}}},
      {"ids taking turns at keyframes",
       {unit({s0, p0, idr}), unit({sl}), unit({s0, p1, idr}), unit({sl}), unit({s0, p0, idr}), unit({s0, p1, idr})},
       1,
       {s0},
       {p0},
       {{idr}, {sl}, {p1, idr}, {sl}, {idr}, {idr}}},
      {"sets on their own wait for the next picture",
       {unit({s0, p0, idr}), unit({p1}), unit({sps(1)}), unit({sl})},
       1,
       {s0},
       {p0},
       {{idr}, {sps(1), p1, sl}}},
      {"other bytes under a kept SPS id: a new decoder with every set",
       {unit({s0, p0, p1, idr}), unit({sps(0, 9), p0, idr}), unit({sl})},
       2,
       {sps(0, 9)},
       {p0, p1},
       {{idr}, {idr}, {sl}}},
      {"other bytes under a kept PPS id", {unit({s0, p0, idr}), unit({s0, pps(0, 0, 7), idr})}, 2, {s0},
       {pps(0, 0, 7)}, {{idr}, {idr}}},
      {"the highest ids", {unit({sps(31), pps(255, 31), idr})}, 1, {sps(31)}, {pps(255, 31)}, {{idr}}},
      {"sets of ids out of range are left out",
       {unit({sps(32), s0, pps(256), pps(1, 32), p0, idr})},
       1,
       {s0},
       {p0},
       {{idr}}},
      {"no SPS, no decoder", {unit({sps(32), p0, idr})}, 0, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.set_output(FakeBackend::Output::inline_);
    Recorder recorder;
    VideoState video;
    DecodePipeline p(recorder.hooks(video, backend), false);
    for (const auto& u : c.units) {
      p.queue_for_decode(video.session_generation(), u);
      ASSERT_TRUE(p.step());
    }
    EXPECT_EQ(p.restart_count(), 0u);
    const auto sessions = backend.sessions();
    ASSERT_EQ(sessions.size(), c.sessions);
    if (!sessions.empty()) {
      EXPECT_EQ(sessions.back().sps, c.format_sps);
      EXPECT_EQ(sessions.back().pps, c.format_pps);
    }
    std::vector<Nals> samples;
    for (const auto& sample : backend.samples()) {
      samples.emplace_back();
      for (const auto nal : split_nal_units(sample.bytes)) samples.back().emplace_back(nal.begin(), nal.end());
    }
    EXPECT_EQ(samples, c.samples);
  }
}

// Where the pictures are shown goes to the decoder with every frame, so a
// resized view gets pictures of its new size from the next frame on.
TEST_F(Pipeline, TheDisplayAreaReachesTheDecoderWithEachFrame) {
  make();
  using Area = std::pair<std::uint32_t, std::uint32_t>;
  feed(kKey);
  EXPECT_EQ(fake.shown_in(), (Area{0, 0}));
  rec.display_area = {960, 540};
  feed(kDelta);
  EXPECT_EQ(fake.shown_in(), (Area{960, 540}));
  rec.display_area = {1280, 720};
  feed(kDelta);
  EXPECT_EQ(fake.shown_in(), (Area{1280, 720}));
  feed(au({7, 8, 5}, 9));  // a new session is told too
  ASSERT_EQ(fake.sessions().size(), 2u);
  EXPECT_EQ(fake.shown_in(), (Area{1280, 720}));
  EXPECT_EQ(fake.areas_told(), 4);
}

TEST_F(Pipeline, SixteenQueuedFramesRestartUnlessWaitingForAKeyframe) {
  make();
  feed(kKey);
  for (int i = 0; i < 17; ++i) pipeline->queue_for_decode(0, kDelta);
  ASSERT_TRUE(pipeline->step());
  EXPECT_THAT(rec.warnings(), ElementsAre("video decoder restart #1: 16 frames behind"));
  while (pipeline->step()) {
  }
  EXPECT_EQ(pipeline->restart_count(), 1u);  // waiting for a keyframe: no more such restarts
  EXPECT_EQ(state.decode_backlog.load(), 0u);
}

TEST_F(Pipeline, AsyncDecodeVariable) {
  struct Case {
    std::optional<std::string> value;
    vd::Mode mode;
    const char* line;
  };
  const Case cases[] = {
      {std::nullopt, vd::Mode::asynchronous, "video decode: asynchronous"},
      {"0", vd::Mode::synchronous, "video decode: synchronous"},
      {"00", vd::Mode::asynchronous, "video decode: asynchronous"},
      {"false", vd::Mode::asynchronous, "video decode: asynchronous"},
      {"", vd::Mode::asynchronous, "video decode: asynchronous"},
  };
  make();
  for (const auto& c : cases) {
    if (c.value) rec.env["LUMAPHORE_ASYNC_DECODE"] = *c.value;
    else rec.env.erase("LUMAPHORE_ASYNC_DECODE");
    rec.info.clear();
    pipeline->drop_decoder();  // read again for every new decoder
    feed(kKey);
    ASSERT_FALSE(fake.sessions().empty());
    EXPECT_EQ(fake.sessions().back().mode, c.mode) << c.value.value_or("(unset)");
    EXPECT_EQ(rec.info.front(), c.line);
  }
}

TEST(CallbackState, TheSixtyFifthEntryEvictsTheOldest) {
  Recorder rec;
  VideoState state;
  FakeBackend fake;
  const auto hooks = rec.hooks(state, fake);
  CallbackState cb(hooks);
  for (std::uint64_t i = 1; i <= 65; ++i) cb.push(InFlight{{}, i, {}});
  EXPECT_EQ(cb.size(), 64u);
  EXPECT_FALSE(cb.take(1));
  EXPECT_TRUE(cb.take(2));
  // A picture whose entry was evicted is still published, without timing.
  cb.on_output(1, 0, PixelBuffer::allocate(4, 4));
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(rec.decoded, 0);
  // One with its entry completes it first; a failure stores the status.
  cb.on_output(3, 0, PixelBuffer::allocate(4, 4));
  EXPECT_EQ(rec.decoded, 1);
  cb.on_output(4, -8, {});
  EXPECT_EQ(cb.last_error.load(), -8);
  EXPECT_FALSE(cb.take(4));
}

TEST_F(Pipeline, UnansweredSubmissionsStayBoundedInFlight) {
  make(FakeBackend::Output::none);
  feed(kKey);
  for (int i = 0; i < 70; ++i) {
    state.frames_decoded.fetch_add(1);  // no stall restart
    feed(kDelta);
  }
  EXPECT_EQ(pipeline->restart_count(), 0u);
  EXPECT_EQ(pipeline->in_flight(), kMaxInFlight);
}

TEST_F(Pipeline, RestartLinesAreThrottled) {
  make();
  for (int i = 0; i < 100; ++i) {
    state.reset_decoder.store(true);
    feed(kDelta);
  }
  EXPECT_EQ(pipeline->restart_count(), 100u);
  const auto w = rec.warnings();
  ASSERT_EQ(w.size(), 21u);
  EXPECT_EQ(w[7], "video decoder restart #8: requested by the viewer");
  EXPECT_EQ(w[19], "video decoder restart #20: requested by the viewer");
  EXPECT_EQ(w[20], "video decoder restart #100: requested by the viewer");
}

struct StepCase {
  vd::Step step;
  const char* name;
};

class StepFailure : public Pipeline, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepFailure, NamesTheStepAndItsStatus) {
  rec.env["LUMAPHORE_ASYNC_DECODE"] = "0";
  make();
  fake.script(GetParam().step, {-12909});
  feed(kKey);
  const auto w = rec.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], fmt::format("video decoder restart #1: decode failed: {}: -12909 (0 frames after the keyframe, {} "
                              "bytes, NAL types [7, 8, 5], 0 queued)",
                              GetParam().name, kKey.size()));
  EXPECT_EQ(rec.keyframe_requests, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailure,
    ::testing::Values(StepCase{vd::Step::create_format, "decoder configuration from the parameter sets"},
                      StepCase{vd::Step::create_session, "decoder creation"},
                      StepCase{vd::Step::create_block, "sample memory allocation"},
                      StepCase{vd::Step::fill_block, "sample copy"},
                      StepCase{vd::Step::create_sample, "sample creation"},
                      StepCase{vd::Step::decode_frame, "frame decode"},
                      StepCase{vd::Step::wait_frames, "waiting for decoded frames"}));

TEST_F(Pipeline, AFailedPictureIsReportedAsDecodeOutput) {
  make(FakeBackend::Output::inline_);
  feed(kKey);
  fake.script_output({-6});
  feed(kDelta);
  feed(kDelta);  // never reached the decoder: waiting for a keyframe
  const auto w = rec.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "video decoder restart #1: decode failed: decode output: -6 (1 frames after the keyframe, 8 bytes, "
                  "NAL types [1], 0 queued)");
}

TEST_F(Pipeline, FramesOfAnEndedSessionAreDropped) {
  make();
  state.advance(VideoSessionState::running);
  pipeline->queue_for_decode(0, kKey);  // queued by the previous session
  ASSERT_TRUE(pipeline->step());
  EXPECT_EQ(pipeline->stale_drops(), 1u);
  EXPECT_TRUE(fake.samples().empty());
  feed(kKey);
  EXPECT_EQ(fake.samples().size(), 1u);
}

// The session's stop (raise the generation, forget the picture size, drop
// the decoder, forget the size again) lands between the decode thread's
// first generation check and its decode: no picture of the stopped session
// may come out and put a size back.
TEST_F(Pipeline, AStopRacingAnInFlightFrameLeavesNoPictureSize) {
  for (const auto output : {FakeBackend::Output::inline_, FakeBackend::Output::own_thread}) {
    SCOPED_TRACE(static_cast<int>(output));
    fake.set_output(output);
    auto hooks = rec.hooks(state, fake);
    bool armed = false;
    hooks.now = [&] {
      if (std::exchange(armed, false)) {
        state.advance(VideoSessionState::idle);
        state.clear_frame_size();
        pipeline->drop_decoder();
        state.clear_frame_size();
      }
      return std::chrono::steady_clock::now();
    };
    pipeline.emplace(std::move(hooks), false);
    state.advance(VideoSessionState::running);
    pipeline->queue_for_decode(state.session_generation(), kKey);
    armed = true;  // the next clock reading is the decode step's, after its generation check
    const auto before = rec.count();
    ASSERT_TRUE(pipeline->step());
    pipeline->drop_decoder();  // waits for a picture on the decoder's own thread
    EXPECT_FALSE(armed);
    EXPECT_EQ(rec.count(), before);
    EXPECT_FALSE(state.frame_size().has_value());
    EXPECT_EQ(pipeline->stale_drops(), 1u);
    pipeline.reset();
  }
}

TEST_F(Pipeline, AFullQueueIsDroppedAndTheDecoderRestartsAtAKeyframe) {
  make();
  feed(kKey);
  for (std::size_t i = 0; i < kMaxQueuedFrames + 1; ++i) pipeline->queue_for_decode(0, kDelta);
  EXPECT_EQ(pipeline->overflow_drops(), kMaxQueuedFrames);
  EXPECT_EQ(state.decode_backlog.load(), 1u);
  ASSERT_TRUE(pipeline->step());
  EXPECT_THAT(rec.warnings(), ElementsAre("video decoder restart #1: decode queue full, 256 frames dropped"));
  EXPECT_EQ(rec.keyframe_requests, 1);
  EXPECT_FALSE(pipeline->step());
  EXPECT_EQ(state.frames_received.load(), kMaxQueuedFrames + 2);
}

TEST_F(Pipeline, CompletionsRecordTimingAndTheLatencyMarker) {
  make();
  auto marked = kKey;
  const auto sei = protocol::latency_sei_nal({1'700'000'000'000'000ull, 1234});
  marked.insert(marked.begin() + 0, sei.begin(), sei.end());
  feed(marked);
  feed(kDelta);
  pipeline->drop_decoder();  // joins the decoder's thread
  EXPECT_EQ(rec.decoded, 2);
  EXPECT_THAT(rec.latencies, ElementsAre(std::make_pair(1'700'000'000'000'000ull, 1234u)));
}

TEST_F(Pipeline, DroppingTheDecoderStopsItsOutput) {
  make(FakeBackend::Output::own_thread);
  feed(kKey);
  for (int i = 0; i < 20; ++i) feed(kDelta);
  pipeline->drop_decoder();
  const auto n = rec.count();
  EXPECT_EQ(fake.live_sessions(), 0);
  EXPECT_EQ(rec.count(), n);
}

TEST_F(Pipeline, OwnThreadDecodesWhatIsQueued) {
  fake.set_output(FakeBackend::Output::follow_mode);
  pipeline.emplace(rec.hooks(state, fake), true);
  pipeline->queue_for_decode(0, kKey);
  for (int i = 0; i < 9; ++i) pipeline->queue_for_decode(0, kDelta);
  for (int i = 0; i < 5000 && rec.count() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rec.count(), 10u);
  pipeline.reset();
}

}  // namespace
}  // namespace lumaphore::engine::media
