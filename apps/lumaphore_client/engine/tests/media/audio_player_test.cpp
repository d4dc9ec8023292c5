#include "media/audio_player.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "lumaphore/audio_output/fake.hpp"
#include "lumaphore/engine/audio_player.h"

namespace lumaphore::engine::media {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using FakeOutputs = platform::audio_output::FakeOutputFactory;

class Player : public ::testing::Test {
 protected:
  FakeOutputs outputs;
  std::mutex mutex;
  std::vector<std::string> lines;
  AudioPlayer player{outputs, [this](std::string_view l) {
                       std::lock_guard lock(mutex);
                       lines.emplace_back(l);
                     }};
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return lines;
  }
  void play(std::uint32_t bytes) {
    std::vector<std::uint8_t> pcm(bytes, 0x11);
    player.enqueue(pcm.data(), bytes);
  }
};

TEST_F(Player, StartsOnceAndSaysSo) {
  EXPECT_EQ(player.start(48000, 2), 0);
  EXPECT_EQ(player.start(48000, 2), 0);
  EXPECT_EQ(outputs.record().outputs_created, 1);
  EXPECT_EQ(outputs.record().allocations, 32);
  EXPECT_EQ(outputs.record().last_format, (platform::audio_output::StreamFormat{48000, 2}));
  EXPECT_THAT(log(), ElementsAre("[Lumaphore Audio Client] Audio player initialized (48000 Hz, 2 ch, 32 buffers)",
                                 "[Lumaphore Audio Client] Player already running, skipping start"));
}

TEST_F(Player, BufferSizesAtTheEdges) {
  ASSERT_EQ(player.start(48000, 2), 0);
  play(16384);
  play(16385);
  play(0);
  player.enqueue(nullptr, 16);
  play(6);  // a half frame is cut away
  play(2);  // nothing but a half frame
  const auto r = outputs.record();
  ASSERT_EQ(r.enqueued.size(), 2u);
  EXPECT_EQ(r.enqueued[0].size(), 16384u);
  EXPECT_EQ(r.enqueued[1].size(), 4u);
}

TEST_F(Player, TheFirstEnqueueStartsTheQueueAndAFailedStartIsRetried) {
  ASSERT_EQ(player.start(48000, 2), 0);
  outputs.script_start({-66});
  play(64);
  EXPECT_FALSE(player.started());
  play(64);
  EXPECT_TRUE(player.started());
  play(64);
  EXPECT_EQ(outputs.record().starts, 2);
  EXPECT_THAT(log(), Contains("[Lumaphore Audio Client] fake audio output start failed: status -66"));
  EXPECT_THAT(log(), Contains("[Lumaphore Audio Client] fake audio output started"));
}

TEST_F(Player, AFailedAllocationDisposesAndAnswersMinusTwo) {
  outputs.fail_allocation_at(5, -108);
  EXPECT_EQ(player.start(48000, 2), -2);
  EXPECT_FALSE(player.running());
  EXPECT_EQ(outputs.record().outputs_disposed, 1);
  EXPECT_THAT(log(), ElementsAre("[Lumaphore Audio Client] fake audio output buffer 5 could not be allocated: status -108"));
  play(64);
  EXPECT_TRUE(outputs.record().enqueued.empty());
}

TEST_F(Player, NoOutputAnswersMinusOne) {
  outputs.fail_new_output(-50);
  EXPECT_EQ(player.start(48000, 2), -1);
  EXPECT_THAT(log(), ElementsAre("[Lumaphore Audio Client] fake audio output could not be opened: status -50"));
}

TEST_F(Player, AllBuffersInUseDropsTheSound) {
  ASSERT_EQ(player.start(48000, 2), 0);
  for (int i = 0; i < 33; ++i) play(64);
  EXPECT_EQ(outputs.record().enqueued.size(), 32u);
  EXPECT_EQ(player.buffers_in_use(), 32);
  EXPECT_EQ(outputs.complete(1), 1);  // buffer done: free again
  play(64);
  EXPECT_EQ(outputs.record().enqueued.size(), 33u);
}

TEST_F(Player, AFailedEnqueueFreesTheBuffer) {
  ASSERT_EQ(player.start(48000, 2), 0);
  outputs.script_enqueue({-4});
  play(64);
  EXPECT_EQ(player.buffers_in_use(), 0);
  EXPECT_THAT(log(), Contains("[Lumaphore Audio Client] fake audio output enqueue failed: status -4"));
}

TEST_F(Player, StopDisposesAndIsQuietWhenStopped) {
  player.stop();
  EXPECT_TRUE(log().empty());
  ASSERT_EQ(player.start(48000, 2), 0);
  play(64);
  player.stop();
  const auto r = outputs.record();
  EXPECT_EQ(r.stops, 1);
  EXPECT_EQ(r.outputs_disposed, 1);
  EXPECT_EQ(log().back(), "[Lumaphore Audio Client] Audio player stopped and disposed");
  play(64);  // a stopped player ignores sound
  EXPECT_EQ(outputs.record().enqueued.size(), 1u);
  // A late buffer-done of the disposed output changes nothing.
  EXPECT_EQ(outputs.complete(1), 0);
}

TEST(PlayerOnAlsa, PlaysThroughAlsasNullDevice) {
  auto outputs = platform::audio_output::alsa_outputs("null");
  AudioPlayer player(*outputs, [](std::string_view) {});
  ASSERT_EQ(player.start(48000, 2), 0);
  std::vector<std::uint8_t> pcm(1920, 0);
  for (int i = 0; i < 40; ++i) player.enqueue(pcm.data(), static_cast<std::uint32_t>(pcm.size()));
  EXPECT_TRUE(player.started());
  for (int i = 0; i < 5000 && player.buffers_in_use() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(player.buffers_in_use(), 0);
  player.stop();
}

// ---- the packet queue ----

protocol::AudioPacket packet(protocol::AudioFormat format, std::size_t bytes) {
  protocol::AudioPacket p;
  p.format = format;
  p.data.assign(bytes, 0x22);
  return p;
}

TEST(Playback, TheSeventeenthWaitingPacketIsDropped) {
  std::latch first_taken(1);
  std::latch release(1);
  std::mutex m;
  std::vector<std::uint32_t> played;
  AudioPlayback playback([&](const std::uint8_t*, std::uint32_t n) {
    bool first = false;
    {
      std::lock_guard lock(m);
      played.push_back(n);
      first = played.size() == 1;
    }
    if (first) {
      first_taken.count_down();
      release.wait();
    }
  });
  playback.open(1);
  ASSERT_TRUE(playback.handle_audio_packet(1, packet(protocol::AudioFormat::Pcm, 4)));
  first_taken.wait();  // the playback thread holds packet 1
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(playback.handle_audio_packet(1, packet(protocol::AudioFormat::Pcm, 8)));
  EXPECT_FALSE(playback.handle_audio_packet(1, packet(protocol::AudioFormat::Pcm, 12)));
  release.count_down();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (played.size() == 17) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(played.size(), 17u);
  EXPECT_EQ(played.back(), 8u);
}

TEST(Playback, FormatsAndDecoding) {
  std::vector<std::uint32_t> played;
  AudioPlayback playback([&](const std::uint8_t*, std::uint32_t n) { played.push_back(n); });
  struct Case {
    protocol::AudioFormat format;
    std::size_t bytes;
    std::optional<std::uint32_t> plays;
  };
  const Case cases[] = {
      {protocol::AudioFormat::Pcm, 100, 100},
      {protocol::AudioFormat::ImaAdpcmStereo, 6 + 10, 40},
      {protocol::AudioFormat::ImaAdpcmStereo, 6, std::nullopt},
      {protocol::AudioFormat::Reserved1, 100, std::nullopt},
      {protocol::AudioFormat::Reserved2, 100, std::nullopt},
      {protocol::AudioFormat::Reserved3, 100, std::nullopt},
      {protocol::AudioFormat::Pcm, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    played.clear();
    playback.enqueue_decoded_packet(packet(c.format, c.bytes));
    if (c.plays) {
      EXPECT_THAT(played, ElementsAre(*c.plays)) << static_cast<int>(c.format);
    } else {
      EXPECT_TRUE(played.empty()) << static_cast<int>(c.format);
    }
  }
  playback.open(1);
  EXPECT_FALSE(playback.handle_audio_packet(1, packet(protocol::AudioFormat::Pcm, 0)));
}

// Packets belong to the video session they came from: a session that is not
// (or no longer) the one the playback is open for plays nothing, neither
// what it hands on now nor what it left waiting.
TEST(Playback, OnlyTheOpenSessionsPacketsPlay) {
  std::vector<std::uint32_t> played;
  AudioPlayback playback([&](const std::uint8_t*, std::uint32_t n) { played.push_back(n); }, false);
  const auto pcm = [](std::size_t n) { return packet(protocol::AudioFormat::Pcm, n); };

  EXPECT_FALSE(playback.handle_audio_packet(1, pcm(4))) << "nothing plays before a session opens it";
  playback.open(1);
  EXPECT_FALSE(playback.handle_audio_packet(2, pcm(8))) << "a later session's packet";
  EXPECT_TRUE(playback.handle_audio_packet(1, pcm(12)));
  EXPECT_TRUE(playback.handle_audio_packet(1, pcm(16)));
  EXPECT_TRUE(playback.step());
  EXPECT_THAT(played, ElementsAre(12u));

  // The next session opens while a packet of the old one still waits.
  playback.open(2);
  EXPECT_FALSE(playback.step()) << "the old session's waiting packet is gone";
  EXPECT_FALSE(playback.handle_audio_packet(1, pcm(20))) << "the old session, still in its grace";
  EXPECT_TRUE(playback.handle_audio_packet(2, pcm(24)));
  EXPECT_TRUE(playback.step());
  EXPECT_THAT(played, ElementsAre(12u, 24u));

  // A stop closes it: what waits goes, what comes is refused.
  EXPECT_TRUE(playback.handle_audio_packet(2, pcm(28)));
  playback.close();
  EXPECT_FALSE(playback.step());
  EXPECT_FALSE(playback.handle_audio_packet(2, pcm(32)));
  EXPECT_THAT(played, ElementsAre(12u, 24u));
}

// A close waits for the packet being handed on: once it returns, nothing of
// the closed session reaches the player.
TEST(Playback, CloseWaitsForThePacketBeingHandedOn) {
  std::latch in_hand(1);
  std::latch release(1);
  std::atomic<int> handed{0};
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  AudioPlayback playback([&](const std::uint8_t*, std::uint32_t) {
    if (handed.fetch_add(1) == 0) {
      in_hand.count_down();
      release.wait();
    }
    if (closed.load()) after_close.fetch_add(1);
  });
  playback.open(7);
  ASSERT_TRUE(playback.handle_audio_packet(7, packet(protocol::AudioFormat::Pcm, 4)));
  in_hand.wait();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(playback.handle_audio_packet(7, packet(protocol::AudioFormat::Pcm, 8)));
  std::thread stopper([&] {
    playback.close();
    closed.store(true);
  });
  release.count_down();
  stopper.join();
  playback.open(8);  // the thread sees the next session's packets only
  ASSERT_TRUE(playback.handle_audio_packet(8, packet(protocol::AudioFormat::Pcm, 4)));
  // It is the last packet queued: once it has played, nothing else is left.
  for (int i = 0; i < 10000 && after_close.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(after_close.load(), 1) << "only the next session's packet came after the close";
}

TEST(AudioExports, StopAndLogLinesGoToTheSystemLog) {
  std::vector<std::string> lines;
  set_system_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  stop_audio_player();  // not running: only the engine's own line
  lumaphore_audio_log(nullptr);
  lm_log("%s %d", "n", 5);
  set_system_log_sink({});
  EXPECT_THAT(lines, ElementsAre("Stopped audio player on " + std::string(ao::system_outputs().name()), "n 5"));
}

TEST(AudioExports, StartPlayAndStopTheProcessPlayer) {
  std::vector<std::string> lines;
  set_system_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(start_audio_player(3));  // ALSA "default", or the null output on a machine without sound
  handle_audio_packet(3, packet(protocol::AudioFormat::Pcm, 1920));
  for (int i = 0; i < 5000 && !audio_player().started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(audio_player().started());
  stop_audio_player();
  set_system_log_sink({});
  // The lines name what played: ALSA, or the null output standing in for a
  // missing sound device.
  const std::string output(ao::system_outputs().name());
  EXPECT_THAT(output, AnyOf("ALSA output", "null audio output (no sound device)"));
  EXPECT_THAT(lines, Contains("Started audio player (48kHz stereo, 32-buffer pool) on " + output));
  EXPECT_THAT(lines, Contains("[Lumaphore Audio Client] " + output + " started"));
  EXPECT_EQ(lines.back(), "Stopped audio player on " + output);
}

}  // namespace
}  // namespace lumaphore::engine::media
