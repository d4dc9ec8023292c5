/*
 * Encodes short H.264 streams, feeds them one sample at a time through a decoder session and
 * checks which indexes, statuses and pictures reach the output callback. Parameter sets go into a
 * format, the format and a callback make a session, and samples made by that session are passed
 * back to its decode. Reading the results of an asynchronous session needs wait_for_pending first,
 * or the collector's mutex. The last tests script a fake backend through the same calls, which
 * pins down the behaviour that other tests can lean on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "lumaphore/video_decoder/fake.hpp"
#include "lumaphore/video_decoder/ffmpeg.hpp"
#include "lumaphore/video_decoder/h264_fixture.hpp"

namespace lumaphore::platform::video_decoder {
namespace {

using fixture::Bytes;

// Gathers what a session outputs. The callback holds a bare pointer to this object, so it must
// outlive the session: the tests declare it first, and locals are destroyed in reverse order. The
// mutex is there because asynchronous output may arrive while the test thread is running.
struct Collected {
  std::mutex mutex;
  std::vector<std::uint64_t> indexes;
  std::vector<Status> failures;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::vector<PixelBuffer> kept;
  // Off by default, since each kept picture holds its pixel buffer alive for as long as this
  // object has it.
  bool keep = false;

  OutputCallback callback() {
    return [this](std::uint64_t index, Status status, const PixelBuffer& picture) {
      std::lock_guard lock(mutex);
      if (status != 0) {
        failures.push_back(status);
        return;
      }
      // A success without a picture leaves no trace, so it shows up only as a missing index in a
      // test's comparison.
      if (!picture) return;
      indexes.push_back(index);
      sizes.emplace_back(picture.width(), picture.height());
      if (keep) kept.push_back(picture);
    };
  }
};

// A format from one SPS and one PPS.
Result<std::shared_ptr<const Format>, Status> format_of(Backend& backend, const Bytes& sps, const Bytes& pps) {
  const ByteView s[] = {sps};
  const ByteView p[] = {pps};
  return backend.create_format(s, p);
}

// Returns an empty vector when encoding fails, so callers must check the size before they touch
// the first access unit.
std::vector<Bytes> stream(std::uint32_t w, std::uint32_t h, int frames) {
  auto s = fixture::encode_h264({.width = w, .height = h, .frames = frames, .keyint = 30});
  return s ? *s : std::vector<Bytes>{};
}

class FfmpegDecoder : public ::testing::TestWithParam<Mode> {};

TEST_P(FfmpegDecoder, DecodesEveryFrameUnderItsIndex) {
  // Compared as a difference at the end, so buffers already alive elsewhere in the process do not
  // disturb the check.
  const auto live_before = pixel_buffer::live_pixel_buffers();
  const auto aus = stream(320, 240, 40);
  ASSERT_EQ(aus.size(), 40u) << "x264 through libavcodec is needed";
  const auto ps = fixture::parameter_sets(aus[0]);
  ASSERT_TRUE(ps);
  auto backend = ffmpeg_backend({.threads = 2});
  // Prepared ahead (twice: the preparation may run again), it decodes as before.
  backend->prepare();
  backend->prepare();
  auto format = format_of(*backend, ps->first, ps->second);
  ASSERT_TRUE(format.ok());
  Collected got;
  got.keep = true;
  auto session = backend->create_session(*format, GetParam(), got.callback());
  ASSERT_TRUE(session.ok()) << session.error();
  for (std::size_t i = 0; i < aus.size(); ++i) {
    // Indexes start at 1, so 40 access units carry 1 to 40.
    auto sample = (*session)->make_sample(fixture::length_prefixed_slices(aus[i]), i + 1);
    ASSERT_TRUE(sample.ok());
    ASSERT_EQ((*session)->decode(std::move(*sample)), 0);
  }
  // After this no output is outstanding, which is what lets the checks below read the collector
  // without its mutex.
  ASSERT_EQ((*session)->wait_for_pending(), 0);
  std::vector<std::uint64_t> want(aus.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i + 1;
  // Whole-vector equality catches lost, repeated and out-of-order pictures at once.
  EXPECT_EQ(got.indexes, want);
  EXPECT_TRUE(got.failures.empty());
  for (const auto& s : got.sizes) EXPECT_EQ(s, std::make_pair(320u, 240u));
  // BGRA with an opaque alpha, and pictures stay intact while held.
  const auto& last = got.kept.back();
  EXPECT_GE(last.bytes_per_row(), 320u * 4);
  EXPECT_EQ(last.data()[3], 255);
  // The alpha byte of the bottom right pixel: row 239, column 319. Rows may be padded, so the
  // offset uses the real stride; with an unpadded stride of 1280 it is 305920 + 1276 + 3 = 307199,
  // the last byte of the picture.
  EXPECT_EQ(last.data()[last.bytes_per_row() * 239 + 319 * 4 + 3], 255);
  EXPECT_NE(got.kept.front().get(), got.kept.back().get());
  // Both the session and the kept pictures must go before the count is read, as either can hold
  // buffers.
  session->reset();
  got.kept.clear();
  EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
}

TEST_P(FfmpegDecoder, InvalidateStopsOutputAndLaterCallsFail) {
  const auto aus = stream(320, 240, 20);
  ASSERT_EQ(aus.size(), 20u);
  const auto ps = fixture::parameter_sets(aus[0]);
  auto backend = ffmpeg_backend();
  Collected got;
  auto session = backend->create_session(*format_of(*backend, ps->first, ps->second), GetParam(), got.callback());
  ASSERT_TRUE(session.ok());
  for (std::size_t i = 0; i < aus.size(); ++i) {
    auto sample = (*session)->make_sample(fixture::length_prefixed_slices(aus[i]), i + 1);
    ASSERT_EQ((*session)->decode(std::move(*sample)), 0);
  }
  (*session)->invalidate();
  // There was no wait before invalidating, so an asynchronous session may have delivered any
  // number from 0 to 20 by now. The test therefore fixes no count and only requires that it stops
  // growing.
  std::size_t seen = 0;
  {
    std::lock_guard lock(got.mutex);
    seen = got.indexes.size();
  }
  auto sample = (*session)->make_sample(fixture::length_prefixed_slices(aus[1]), 21);
  // Making a sample after invalidation may succeed or fail; only decoding it has to fail.
  if (sample.ok()) {
    EXPECT_NE((*session)->decode(std::move(*sample)), 0);
  }
  EXPECT_NE((*session)->wait_for_pending(), 0);
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.indexes.size(), seen);
}

// Two encodings of the same pictures, one numbering its sets 0, the other 1
// (its PPS rewritten to name SPS 0, which is the same as its own SPS 1),
// taking turns at each keyframe: the slices of every picture name PPS 0 or
// PPS 1. Both go in the format, or the second leads the first sample that
// needs it.
TEST_P(FfmpegDecoder, TakesEveryPictureParameterSetByItsId) {
  // A keyframe interval of 15 puts a keyframe at frame 15, so the switch from one encoding to the
  // other needs no reference to earlier pictures.
  const auto a = fixture::encode_h264({.frames = 30, .keyint = 15, .sps_id = 0});
  const auto b = fixture::encode_h264({.frames = 30, .keyint = 15, .sps_id = 1});
  ASSERT_TRUE(a && b && a->size() == 30u && b->size() == 30u) << "x264 through libavcodec is needed";
  const auto ps = fixture::parameter_sets((*a)[0]);
  const auto pps1 = fixture::with_pps_ids(fixture::parameter_sets((*b)[0])->second, 1, 0);
  auto backend = ffmpeg_backend({.threads = 2});
  for (const bool in_format : {true, false}) {
    SCOPED_TRACE(in_format ? "PPS 1 in the format" : "PPS 1 in band");
    const ByteView sps[] = {ps->first};
    std::vector<ByteView> pps = {ps->second};
    if (in_format) pps.emplace_back(pps1);
    auto format = backend->create_format(sps, pps);
    ASSERT_TRUE(format.ok());
    Collected got;
    auto session = backend->create_session(*format, GetParam(), got.callback());
    ASSERT_TRUE(session.ok());
    for (std::size_t i = 0; i < 30; ++i) {
      Bytes sample;
      // Puts PPS 1 in front of the slices that first name it, with the same four-byte big-endian
      // length prefix they use. Only the last length byte is filled, so the set must be shorter
      // than 256 bytes.
      if (i == 15 && !in_format) {
        sample = {0, 0, 0, static_cast<std::uint8_t>(pps1.size())};
        sample.insert(sample.end(), pps1.begin(), pps1.end());
      }
      const auto slices = fixture::length_prefixed_slices(i < 15 ? (*a)[i] : (*b)[i]);
      sample.insert(sample.end(), slices.begin(), slices.end());
      ASSERT_EQ((*session)->decode(*(*session)->make_sample(sample, i + 1)), 0);
    }
    ASSERT_EQ((*session)->wait_for_pending(), 0);
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.indexes.size(), 30u);
    EXPECT_TRUE(got.failures.empty());
  }
}

// Runs every FfmpegDecoder test twice, with suffix /0 for synchronous and /1 for asynchronous.
INSTANTIATE_TEST_SUITE_P(Modes, FfmpegDecoder, ::testing::Values(Mode::synchronous, Mode::asynchronous));

// Large pictures are converted in bands on several threads: the same picture as one pass.
TEST(FfmpegBackend, BandedConversionMatchesOnePass) {
  const auto aus = stream(640, 480, 3);
  ASSERT_EQ(aus.size(), 3u);
  const auto ps = fixture::parameter_sets(aus[0]);
  std::vector<PixelBuffer> pictures;
  for (const int threads : {1, 3}) {
    auto backend = ffmpeg_backend({.threads = threads});
    Collected got;
    got.keep = true;
    // Synchronous mode delivers during decode, so the pictures can be counted without waiting.
    auto session = backend->create_session(*format_of(*backend, ps->first, ps->second), Mode::synchronous,
                                           got.callback());
    ASSERT_TRUE(session.ok());
    for (std::size_t i = 0; i < aus.size(); ++i) {
      ASSERT_EQ((*session)->decode(*(*session)->make_sample(fixture::length_prefixed_slices(aus[i]), i + 1)), 0);
    }
    ASSERT_EQ(got.kept.size(), 3u);
    // The picture outlives its session and backend, which end with this loop pass.
    pictures.push_back(got.kept.back());
  }
  const auto& a = pictures[0];
  const auto& b = pictures[1];
  for (std::uint32_t y = 0; y < 480; ++y) {
    // Compares 2560 bytes of pixels per row, each side with its own stride, so padding and
    // differing strides do not matter.
    ASSERT_EQ(std::memcmp(a.data() + y * a.bytes_per_row(), b.data() + y * b.bytes_per_row(), 640 * 4), 0)
        << "row " << y;
  }
}

TEST(FfmpegBackend, RefusesBrokenParameterSets) {
  auto backend = ffmpeg_backend();
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0x8C};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  struct Case {
    const char* name;
    Bytes sps, pps;
  };
  const Case cases[] = {
      {"short sps", {0x67, 0x42}, pps},
      {"empty pps", sps, {}},
      {"swapped", pps, sps},
      {"overlong sps", Bytes(70000, 0x67), pps},
  };
  for (const auto& c : cases) EXPECT_FALSE(format_of(*backend, c.sps, c.pps).ok()) << c.name;
  // format_of passes exactly one set of each kind, so absent lists are tried on create_format
  // directly.
  const ByteView one[] = {sps};
  EXPECT_FALSE(backend->create_format(one, {}).ok()) << "no pps";
  EXPECT_FALSE(backend->create_format({}, std::vector<ByteView>{pps}).ok()) << "no sps";
}

TEST(FfmpegBackend, EmptySampleFailsAtTheBlockStep) {
  const auto aus = stream(320, 240, 1);
  ASSERT_EQ(aus.size(), 1u);
  const auto ps = fixture::parameter_sets(aus[0]);
  auto backend = ffmpeg_backend();
  Collected got;
  auto session = backend->create_session(*format_of(*backend, ps->first, ps->second), Mode::synchronous,
                                         got.callback());
  ASSERT_TRUE(session.ok());
  auto sample = (*session)->make_sample({}, 1);
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error().step, Step::create_block);
}

TEST(FakeBackend, ScriptedStatusesAndRecords) {
  FakeBackend fake;
  fake.script(Step::create_format, {-5});
  const Bytes sps = {0x67, 1, 2, 3}, pps = {0x68, 4};
  auto f = format_of(fake, sps, pps);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), -5);
  // The scripted status was used up by the first call, so the same sets are now accepted.
  f = format_of(fake, sps, pps);
  ASSERT_TRUE(f.ok());
  Collected got;
  auto s = fake.create_session(*f, Mode::synchronous, got.callback());
  ASSERT_TRUE(s.ok());
  fake.script(Step::fill_block, {-7});
  auto bad = (*s)->make_sample(sps, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (StepError{Step::fill_block, -7}));
  // Fails the first output only: decode still returns 0 for all three, index 1 arrives as failure
  // -9, and 2 and 3 arrive as pictures.
  fake.script_output({-9});
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_EQ((*s)->decode(*(*s)->make_sample(sps, i)), 0);
  EXPECT_EQ(got.failures, std::vector<Status>{-9});
  EXPECT_EQ(got.indexes, (std::vector<std::uint64_t>{2, 3}));
  // The sample refused at the fill step is not recorded.
  EXPECT_EQ(fake.samples().size(), 3u);
  EXPECT_EQ(fake.sessions().at(0).sps, std::vector<Bytes>{sps});
  EXPECT_EQ(fake.live_sessions(), 1);
  s->reset();
  EXPECT_EQ(fake.live_sessions(), 0);
  EXPECT_EQ(fake.invalidations(), 1);
}

TEST(FakeBackend, ReordersPairsOnItsOwnThread) {
  FakeBackend fake;
  fake.set_output(FakeBackend::Output::inline_);
  fake.set_reorder(true);
  const Bytes sps = {0x67, 1, 2, 3}, pps = {0x68, 4};
  Collected got;
  auto s = fake.create_session(*format_of(fake, sps, pps), Mode::asynchronous, got.callback());
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_EQ((*s)->decode(*(*s)->make_sample(sps, i)), 0);
  ASSERT_EQ((*s)->wait_for_pending(), 0);
  // Neighbours swap in pairs, (1,2) and (3,4); 5 has no partner and still comes out by the end of
  // the wait.
  EXPECT_EQ(got.indexes, (std::vector<std::uint64_t>{2, 1, 4, 3, 5}));
}

}  // namespace
}  // namespace lumaphore::platform::video_decoder
