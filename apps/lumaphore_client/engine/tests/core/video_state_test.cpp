/*
 * Checks the video session record on its own, without an engine or a host. Each advance sets a
 * state and raises the generation, and a session may later change the state only by showing the
 * generation it was given. The other tests cover the frame size, the slot for a cancel flag and
 * the decode latency. Except for the process-wide check, each test builds its own record, so none
 * depends on another's writes.
 */
#include "core/video_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumaphore::engine {
namespace {

TEST(VideoState, StartsIdleWithNothingCounted) {
  VideoState s;
  EXPECT_EQ(s.session_state(), VideoSessionState::idle);
  EXPECT_EQ(s.session_generation(), 0u);
  EXPECT_EQ(s.frame_size(), std::nullopt);
  EXPECT_EQ(s.frames_received.load(), 0u);
  EXPECT_EQ(s.frames_decoded.load(), 0u);
  EXPECT_EQ(s.frames_published.load(), 0u);
  EXPECT_EQ(s.decode_backlog.load(), 0u);
  EXPECT_FALSE(s.reset_decoder.load());
  EXPECT_EQ(s.decode_latency_us(), 0u);
}

TEST(VideoState, TheProcessWideStateStartsIdle) {
  EXPECT_EQ(video_state().session_state(), VideoSessionState::idle);
  EXPECT_EQ(&video_state(), &video_state());
}

TEST(VideoState, StopThenStartRaisesTheGenerationTwice) {
  VideoState s;
  EXPECT_EQ(s.advance(VideoSessionState::idle), 1u);
  const auto gen = s.advance(VideoSessionState::running);
  EXPECT_EQ(gen, 2u);
  EXPECT_EQ(s.session_generation(), 2u);
  EXPECT_EQ(s.session_state(), VideoSessionState::running);
}

TEST(VideoState, OnlyTheCurrentGenerationWritesItsState) {
  VideoState s;
  s.advance(VideoSessionState::idle);
  const auto old_gen = s.advance(VideoSessionState::running);
  s.advance(VideoSessionState::idle);
  const auto new_gen = s.advance(VideoSessionState::running);

  // The four advances give generations 1 to 4, so old_gen is 2 and new_gen is 4. The refused write
  // must leave the running state as it was.
  EXPECT_FALSE(s.set_state_if_current(old_gen, VideoSessionState::failed));
  EXPECT_EQ(s.session_state(), VideoSessionState::running);
  EXPECT_TRUE(s.set_state_if_current(new_gen, VideoSessionState::natTraversalFailed));
  EXPECT_EQ(s.session_state(), VideoSessionState::natTraversalFailed);
  EXPECT_EQ(s.session_generation(), new_gen);
}

// A stale session racing a stop: once the stop returned, nothing but idle
// can be read.
TEST(VideoState, AStaleWriteNeverLandsAfterANewerStop) {
  VideoState s;
  for (int round = 0; round < 200; ++round) {
    const auto gen = s.advance(VideoSessionState::running);
    std::atomic<bool> go{false};
    // The thread spins until go is set, so its 50 writes can overlap the advance to idle. Joining
    // before the assertion means no stale write is still pending when the state is read.
    std::thread stale([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 50; ++i) s.set_state_if_current(gen, VideoSessionState::failed);
    });
    go.store(true);
    s.advance(VideoSessionState::idle);
    stale.join();
    ASSERT_EQ(s.session_state(), VideoSessionState::idle) << "round " << round;
  }
}

TEST(VideoState, FrameSizePacksWidthAboveHeight) {
  VideoState s;
  s.set_frame_size(1920, 1080);
  ASSERT_TRUE(s.frame_size().has_value());
  EXPECT_EQ(s.frame_size()->width, 1920u);
  EXPECT_EQ(s.frame_size()->height, 1080u);
  // An all-ones width next to a height of 1 would show up any bits spilling from one half into the
  // other.
  s.set_frame_size(0xffffffffu, 1);
  EXPECT_EQ(s.frame_size()->width, 0xffffffffu);
  EXPECT_EQ(s.frame_size()->height, 1u);
  s.clear_frame_size();
  EXPECT_EQ(s.frame_size(), std::nullopt);
}

TEST(VideoState, CancelRaisesTheInstalledFlagAndEmptiesTheSlot) {
  VideoState s;
  auto first = s.install_cancel_flag();
  auto second = s.install_cancel_flag();
  EXPECT_FALSE(first->load());
  s.cancel_current();
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(first->load()) << "a replaced flag is dropped, not raised";
  s.cancel_current();  // empty slot: nothing happens
}

TEST(VideoState, DecodeLatencyKeepsTheLastValue) {
  VideoState s;
  s.set_decode_latency_us(1234);
  s.set_decode_latency_us(987);
  EXPECT_EQ(s.decode_latency_us(), 987u);
}

}  // namespace
}  // namespace lumaphore::engine
