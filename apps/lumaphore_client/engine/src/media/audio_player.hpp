#pragma once

// Audio playback: a bounded queue of 16 packets between the network and one
// playback thread, which turns each packet into 16-bit PCM (as is, or
// through the stereo IMA ADPCM decoder) and hands it to the C player
// (lumaphore/engine/audio_player.h), which plays it from a pool of 32
// output buffers.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaphore/audio_output/audio_output.hpp"
#include "lumaphore/protocol/audio.hpp"

namespace lumaphore::engine::media {

namespace ao = platform::audio_output;

inline constexpr std::size_t kAudioQueuePackets = 16;
inline constexpr int kPlayerBuffers = 32;
inline constexpr std::uint32_t kPlayerBufferBytes = 16384;
inline constexpr std::uint32_t kPlayerSampleRate = 48000;
inline constexpr std::uint32_t kPlayerChannels = 2;

// The C player's logic over an output.
class AudioPlayer {
 public:
  using Log = std::function<void(std::string_view line)>;
  AudioPlayer(ao::OutputFactory& outputs, Log log) : outputs_(outputs), log_(std::move(log)) {}
  ~AudioPlayer() { stop(); }

  std::int32_t start(std::uint32_t sample_rate, std::uint32_t channels);
  void enqueue(const std::uint8_t* pcm, std::uint32_t length);
  void stop();

  bool running() const;
  bool started() const;
  int buffers_in_use() const;

 private:
  void buffer_done(ao::Buffer* buffer);
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  ao::OutputFactory& outputs_;
  Log log_;
  mutable std::mutex mutex_;
  std::unique_ptr<ao::Output> output_;
  std::array<ao::Buffer*, kPlayerBuffers> buffers_{};
  std::array<bool, kPlayerBuffers> in_use_{};
  std::uint32_t bytes_per_frame_ = 4;
  bool running_ = false;
  bool started_ = false;
};

// The packet queue and its playback thread (started by the first packet).
class AudioPlayback {
 public:
  using Enqueue = std::function<void(const std::uint8_t* pcm, std::uint32_t length)>;
  explicit AudioPlayback(Enqueue enqueue) : enqueue_(std::move(enqueue)) {}
  ~AudioPlayback();

  // The audio sink's body; never waits. False when the packet was dropped.
  bool handle_audio_packet(protocol::AudioPacket packet);
  // One step of the playback thread.
  void enqueue_decoded_packet(const protocol::AudioPacket& packet);

 private:
  void run();
  Enqueue enqueue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<protocol::AudioPacket> queue_;
  bool stopping_ = false;
  std::once_flag started_;
  std::thread thread_;
  std::vector<std::uint8_t> pcm_;  // playback thread only
};

// The process-wide player behind the C exports, and its system-log sink
// (standard error unless replaced).
AudioPlayer& audio_player();
void set_system_log_sink(std::function<void(std::string_view)> sink);
AudioPlayback& audio_playback();

bool start_audio_player();
void stop_audio_player();
void handle_audio_packet(protocol::AudioPacket packet);

}  // namespace lumaphore::engine::media
