#pragma once

// Audio playback: a bounded queue of 16 packets between the network and one
// playback thread, which turns each packet into 16-bit PCM (as is, or
// through the stereo IMA ADPCM decoder) and hands it to the C player
// (lumaphore/engine/audio_player.h), which plays it from a pool of 32
// output buffers.
//
// Every packet carries the video session generation it came from, and the
// playback plays only the packets of the session it was opened for: a
// session that was stopped (still in its grace, or abandoned) never plays
// into the next one.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  AudioPlayer(ao::OutputFactory& outputs, Log log) : outputs_(&outputs), log_(std::move(log)) {}
  ~AudioPlayer() { stop(); }

  // The outputs the next start makes its output from (tests).
  void set_outputs(ao::OutputFactory& outputs);

  std::int32_t start(std::uint32_t sample_rate, std::uint32_t channels);
  void enqueue(const std::uint8_t* pcm, std::uint32_t length);
  void stop();

  bool running() const;
  bool started() const;
  int buffers_in_use() const;

 private:
  void buffer_done(ao::Buffer* buffer);
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // What plays, as the log names it; mutex_ held.
  std::string output_name() const;

  ao::OutputFactory* outputs_;  // guarded by mutex_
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
  // Without its own thread (tests), step() plays what waits.
  explicit AudioPlayback(Enqueue enqueue, bool own_thread = true)
      : enqueue_(std::move(enqueue)), own_thread_(own_thread) {}
  ~AudioPlayback();

  // Plays the packets of video session `generation` from now on; the
  // packets of any other session waiting in the queue are dropped.
  void open(std::uint64_t generation);
  // Plays nothing from now on and drops what waits. When it returns, no
  // packet is being handed on any more (the one being decoded has gone
  // out first).
  void close();

  // The audio sink's body for video session `generation`; never waits.
  // False when the packet was dropped (empty, the queue full, or not of the
  // session the playback is open for).
  bool handle_audio_packet(std::uint64_t generation, protocol::AudioPacket packet);
  // One step of the playback thread.
  void enqueue_decoded_packet(const protocol::AudioPacket& packet);
  // Takes the next waiting packet and plays it if its session still plays,
  // on the caller's thread; false when nothing waits.
  bool step();

 private:
  struct Queued {
    std::uint64_t generation = 0;
    protocol::AudioPacket packet;
  };
  void run();
  void feed(const Queued& next);
  Enqueue enqueue_;
  const bool own_thread_;
  // Held by the playback thread while it checks a packet's session and hands
  // it on, and by open/close: a packet is never handed on for a session
  // that has already ended. Taken before mutex_.
  std::mutex feed_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::optional<std::uint64_t> open_;  // the session whose packets play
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

// Starts the C player and opens the playback for video session `generation`.
bool start_audio_player(std::uint64_t generation);
// Closes the playback, then stops the C player.
void stop_audio_player();
void handle_audio_packet(std::uint64_t generation, protocol::AudioPacket packet);

}  // namespace lumaphore::engine::media
