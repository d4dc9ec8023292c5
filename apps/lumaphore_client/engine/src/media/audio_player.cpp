/*
 * Plays the host's sound: packets are queued with the generation of their video session, decoded
 * one at a time on a worker thread and copied into a fixed pool of output buffers. A buffer is
 * taken when sound is enqueued and comes free when the output reports it done. Packets count only
 * while their generation is open, so starting runs the player before it opens the queue, and
 * stopping closes the queue before it ends the player. In the queue's class feed_mutex_ is taken
 * before mutex_, and the player has a separate lock.
 */
#include "media/audio_player.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "lumaphore/engine/audio_player.h"
#include "media/media.hpp"

namespace lumaphore::engine::media {

namespace {

// Formats in two passes: the first only measures, the second writes. Measuring uses up a va_list,
// hence the copy. For "abc" n is 3, so 4 bytes are reserved for the terminator and then cut back
// to 3. A format error or an empty result gives an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The thread of a stop the quit does not wait for beyond its bound (at
// most 15 bytes).
constexpr const char* kAudioStopThreadName = "lumaphore-astop";

// Stops of the player under way (the quit waits for them).
std::atomic<int> g_audio_stops{0};

std::mutex g_log_mutex;
std::function<void(std::string_view)>& log_sink() {
  static auto* sink = new std::function<void(std::string_view)>();
  return *sink;
}

// The sink runs with g_log_mutex held, which keeps lines from different threads apart. It must
// therefore not log through here or replace itself, as the mutex is not recursive.
void system_log(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  if (log_sink()) {
    log_sink()(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

// ---- the C player ----

void AudioPlayer::logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const auto line = vformat(format, args);
  va_end(args);
  log_(line);
}

std::string AudioPlayer::output_name() const { return std::string(outputs_->name()); }

void AudioPlayer::set_outputs(ao::OutputFactory& outputs) {
  std::lock_guard lock(mutex_);
  outputs_ = &outputs;
}

std::int32_t AudioPlayer::start(std::uint32_t sample_rate, std::uint32_t channels) {
  std::lock_guard lock(mutex_);
  if (running_) {
    logf("[Lumaphore Audio Client] Player already running, skipping start");
    return 0;
  }
  // The callback keeps a bare pointer to this player, so the player has to outlive the output. It
  // takes mutex_ itself.
  auto output = outputs_->new_output({sample_rate, channels}, [this](ao::Buffer* b) { buffer_done(b); });
  if (!output.ok()) {
    logf("[Lumaphore Audio Client] %s could not be opened: status %d", output_name().c_str(), output.error());
    return -1;
  }
  // The output stays local until every buffer exists, so a failure part way leaves running_ and
  // output_ as they were.
  for (int i = 0; i < kPlayerBuffers; ++i) {
    auto b = (*output)->allocate_buffer(kPlayerBufferBytes);
    if (!b.ok()) {
      logf("[Lumaphore Audio Client] %s buffer %d could not be allocated: status %d", output_name().c_str(), i,
           b.error());
      output->reset();  // disposes of the output and the buffers it made
      buffers_.fill(nullptr);
      in_use_.fill(false);
      return -2;
    }
    buffers_[static_cast<std::size_t>(i)] = *b;
    in_use_[static_cast<std::size_t>(i)] = false;
  }
  output_ = std::move(*output);
  // Two bytes a sample: stereo gives 4 bytes a frame.
  bytes_per_frame_ = 2 * channels;
  running_ = true;
  started_ = false;
  logf("[Lumaphore Audio Client] Audio player initialized (%u Hz, %u ch, %d buffers)", sample_rate, channels,
       kPlayerBuffers);
  return 0;
}

void AudioPlayer::enqueue(const std::uint8_t* pcm, std::uint32_t length) {
  if (length == 0 || length > kPlayerBufferBytes || pcm == nullptr) return;
  std::lock_guard lock(mutex_);
  if (!running_ || !output_) return;
  // Whole frames only: a trailing part frame would swap the channels of what follows.
  length -= length % bytes_per_frame_;
  // With 4 bytes a frame, 1003 bytes have just become 1000. Less than one frame becomes 0 and must
  // not take up a buffer.
  if (length == 0) return;
  std::size_t i = 0;
  while (i < buffers_.size() && in_use_[i]) ++i;
  if (i == buffers_.size()) return;  // every buffer waits to be played: this sound is dropped
  in_use_[i] = true;
  ao::Buffer* b = buffers_[i];
  std::memcpy(b->data, pcm, length);
  b->size = length;
  // A refused buffer is marked free again here, otherwise its slot could stay taken until the
  // player stops.
  if (const auto rc = output_->enqueue(b); rc != 0) {
    in_use_[i] = false;
    logf("[Lumaphore Audio Client] %s enqueue failed: status %d", output_name().c_str(), rc);
  }
  // The output is started only after sound has been offered to it, not in start(). A failed start
  // leaves started_ false, so the next enqueue tries again.
  if (!started_) {
    if (const auto rc = output_->start(); rc == 0) {
      started_ = true;
      logf("[Lumaphore Audio Client] %s started", output_name().c_str());
    } else {
      logf("[Lumaphore Audio Client] %s start failed: status %d", output_name().c_str(), rc);
    }
  }
}

// Finds the slot by the buffer's address. After stop() the table holds only nulls, so a late
// report from the old output matches nothing and is ignored.
void AudioPlayer::buffer_done(ao::Buffer* buffer) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i] == buffer) {
      in_use_[i] = false;
      return;
    }
  }
}

void AudioPlayer::stop() {
  std::unique_ptr<ao::Output> output;
  {
    // The state is cleared and the output moved out in one locked step: a second stop returns
    // early, and an enqueue from now on finds no running player.
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    started_ = false;
    output = std::move(output_);
    buffers_.fill(nullptr);
    in_use_.fill(false);
  }
  // Outside the lock: a buffer-done arriving meanwhile can still take it.
  if (output) output->stop();
  output.reset();
  logf("[Lumaphore Audio Client] Audio player stopped and disposed");
}

bool AudioPlayer::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool AudioPlayer::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int AudioPlayer::buffers_in_use() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const bool b : in_use_) n += b ? 1 : 0;
  return n;
}

// ---- the packet queue ----

AudioPlayback::~AudioPlayback() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AudioPlayback::open(std::uint64_t generation) {
  // Waits for a packet being fed to finish before the generation changes. Taking the two locks in
  // the other order could deadlock with feed().
  std::lock_guard handing(feed_mutex_);
  std::lock_guard lock(mutex_);
  open_ = generation;
  std::erase_if(queue_, [&](const Queued& q) { return q.generation != generation; });
}

// Once this returns, no packet reaches the player until the next open(): the one in hand has been
// passed on and the queued ones are gone.
void AudioPlayback::close() {
  std::lock_guard handing(feed_mutex_);
  std::lock_guard lock(mutex_);
  open_.reset();
  queue_.clear();
}

// Answers whether the packet was queued. Empty packets, those of another generation and those that
// find the queue full are refused; a full queue keeps its older packets and loses the new one.
bool AudioPlayback::handle_audio_packet(std::uint64_t generation, protocol::AudioPacket packet) {
  if (packet.data.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    if (open_ != generation) return false;  // a session that has ended, or one not yet started
  }
  // The thread starts with the first accepted packet, and only once. Without own_thread_, step()
  // has to be called to drain the queue.
  if (own_thread_) std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
  {
    std::lock_guard lock(mutex_);
    // Checked again because the lock was released in between, and close() or open() may have run
    // meanwhile.
    if (open_ != generation || queue_.size() >= kAudioQueuePackets) return false;
    queue_.push_back(Queued{generation, std::move(packet)});
  }
  cv_.notify_one();
  return true;
}

void AudioPlayback::enqueue_decoded_packet(const protocol::AudioPacket& packet) {
  if (packet.data.empty()) return;
  switch (packet.format) {
    case protocol::AudioFormat::Pcm:
      enqueue_(packet.data.data(), static_cast<std::uint32_t>(std::min<std::size_t>(packet.data.size(), UINT32_MAX)));
      return;
    case protocol::AudioFormat::ImaAdpcmStereo: {
      // pcm_ is kept between packets to reuse its memory. That works because feed() lets only one
      // packet be decoded at a time.
      pcm_.resize(protocol::adpcm_decoded_size(packet.data.size()));
      const auto n = protocol::adpcm_decode_stereo_into(packet.data, pcm_);
      if (n > 0) enqueue_(pcm_.data(), static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)));
      return;
    }
    default:
      return;  // formats the viewer does not play
  }
}

void AudioPlayback::run() {
  pthread_setname_np(pthread_self(), "lumaphore-audio");  // "lumaphore-audio-play", cut to 15 bytes
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping is checked before the queue, so packets still waiting at destruction are dropped
      // rather than played.
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mutex_, so new packets can be queued while this one is decoded.
    feed(next);
  }
}

// One round of run() on the caller's thread, without waiting: false when the queue is empty.
bool AudioPlayback::step() {
  Queued next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  feed(next);
  return true;
}

void AudioPlayback::feed(const Queued& next) {
  // Held until the packet has been handed on, which is what lets open() and close() wait for it.
  std::lock_guard handing(feed_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (open_ != next.generation) return;  // its session ended while it waited
  }
  enqueue_decoded_packet(next.packet);
}

// ---- process-wide ----

AudioPlayer& audio_player() {
  static AudioPlayer* player = new AudioPlayer(ao::system_outputs(), system_log);  // lives for the process
  return *player;
}

void set_system_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_log_mutex);
  log_sink() = std::move(sink);
}

AudioPlayback& audio_playback() {
  static AudioPlayback* playback = new AudioPlayback(
      [](const std::uint8_t* pcm, std::uint32_t length) { lumaphore_audio_player_enqueue(pcm, length); });
  return *playback;
}

bool start_audio_player(std::uint64_t generation) {
  const bool ok = lumaphore_audio_player_start(kPlayerSampleRate, kPlayerChannels) == 0;
  // Opened even if the player failed to start. Packets are then still taken off the queue, and the
  // player ignores them while it is not running.
  audio_playback().open(generation);
  const std::string_view output = ao::system_outputs().name();
  lumaphore_audio_log((ok ? fmt::format("Started audio player (48kHz stereo, 32-buffer pool) on {}", output)
                          : fmt::format("FAILED to start audio player on {}", output))
                          .c_str());
  return ok;
}

void stop_audio_player() {
  g_audio_stops.fetch_add(1);
  // Lowers the count on every way out, an exception included, so that a quit does not wait for a
  // stop that is over.
  struct Counted {
    ~Counted() { g_audio_stops.fetch_sub(1); }
  } counted;
  audio_playback().close();
  lumaphore_audio_player_stop();
  lumaphore_audio_log(fmt::format("Stopped audio player on {}", ao::system_outputs().name()).c_str());
}

// Runs the stop on a detached thread and answers whether it ended by the deadline. On false the
// stop goes on in the background and is still counted.
bool stop_audio_player_by(std::chrono::steady_clock::time_point deadline) {
  struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  // Shared with the thread, which may outlive this call and still needs the mutex and the flag.
  auto ending = std::make_shared<Ending>();
  // Counted from here, so that a quit never sees this stop as ended before
  // its thread has begun it.
  g_audio_stops.fetch_add(1);
  try {
    // The count goes from 1 to 2 while stop_audio_player() adds its own, back to 1 when that
    // returns, and to 0 at the thread's end.
    std::thread([ending] {
      ::pthread_setname_np(::pthread_self(), kAudioStopThreadName);
      stop_audio_player();
      {
        std::lock_guard lock(ending->mutex);
        ending->ended = true;
      }
      ending->cv.notify_all();
      g_audio_stops.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_audio_stops.fetch_sub(1);
    // This path runs the stop to its end whatever the deadline; it counts itself, so the count
    // taken above is given back first.
    stop_audio_player();  // no thread: on the caller's
    return true;
  }
  std::unique_lock lock(ending->mutex);
  // The flag is tested before waiting, so a stop that has already ended is not missed, and a
  // spurious wake-up does not count as the end.
  return ending->cv.wait_until(lock, deadline, [&] { return ending->ended; });
}

int audio_stops_running() { return g_audio_stops.load(); }

void handle_audio_packet(std::uint64_t generation, protocol::AudioPacket packet) {
  audio_playback().handle_audio_packet(generation, std::move(packet));
}

}  // namespace lumaphore::engine::media

extern "C" {

LUMAPHORE_ENGINE_EXPORT int32_t lumaphore_audio_player_start(uint32_t sample_rate, uint32_t channels) noexcept {
  return lumaphore::engine::media::audio_player().start(sample_rate, channels);
}

LUMAPHORE_ENGINE_EXPORT void lumaphore_audio_player_enqueue(const uint8_t* pcm, uint32_t length) noexcept {
  lumaphore::engine::media::audio_player().enqueue(pcm, length);
}

LUMAPHORE_ENGINE_EXPORT void lumaphore_audio_player_stop(void) noexcept {
  lumaphore::engine::media::audio_player().stop();
}

LUMAPHORE_ENGINE_EXPORT void lumaphore_audio_log(const char* message) noexcept {
  // Passed as an argument, so a percent sign in the message is printed and not read as a
  // conversion.
  if (message != nullptr) lm_log("%s", message);
}

LUMAPHORE_ENGINE_EXPORT void lm_log(const char* format, ...) noexcept {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  const auto line = lumaphore::engine::media::vformat(format, args);
  va_end(args);
  lumaphore::engine::media::system_log(line);
}

}  // extern "C"
