#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "lumaphore/audio_output/pcm_device.hpp"

namespace lumaphore::platform::audio_output {

namespace {

using std::chrono::microseconds;

class QueuedOutput final : public Output {
 public:
  QueuedOutput(std::unique_ptr<PcmDevice> device, StreamFormat format, BufferDone done, microseconds max_delay,
               std::function<void(QueuedOutputStats)> on_stats)
      : device_(std::move(device)), format_(format), done_(std::move(done)),
        max_delay_frames_(static_cast<std::int64_t>(max_delay.count()) * format.sample_rate / 1'000'000),
        on_stats_(std::move(on_stats)) {
    thread_ = std::thread([this] { run(); });
  }

  ~QueuedOutput() override {
    {
      std::lock_guard lock(mutex_);
      exit_ = true;
      queue_.clear();
    }
    work_.notify_all();
    thread_.join();
    device_->drop();
  }

  Result<Buffer*, std::int32_t> allocate_buffer(std::uint32_t capacity) override {
    if (capacity == 0) return Err(std::int32_t{-22});
    auto owned = std::make_unique<Owned>();
    owned->bytes.resize(capacity);
    owned->buffer.data = owned->bytes.data();
    owned->buffer.capacity = capacity;
    Buffer* b = &owned->buffer;
    std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(owned));
    return b;
  }

  std::int32_t enqueue(Buffer* b) override {
    if (b == nullptr || b->size > b->capacity) return -22;
    {
      std::lock_guard lock(mutex_);
      if (exit_) return -22;
      queue_.push_back(b);
    }
    work_.notify_all();
    return 0;
  }

  std::int32_t start() override {
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    work_.notify_all();
    return 0;
  }

  void stop() override {
    std::unique_lock lock(mutex_);
    started_ = false;
    queue_.clear();
    idle_.wait(lock, [this] { return !active_; });
    lock.unlock();
    device_->drop();
  }

 private:
  struct Owned {
    std::vector<std::uint8_t> bytes;
    Buffer buffer;
  };

  std::int64_t frames_of(const Buffer* b) const { return b->size / format_.bytes_per_frame(); }

  void run() {
    pthread_setname_np(pthread_self(), "lumaphore-pcm");
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return exit_ || (started_ && !queue_.empty()); });
      if (exit_) return;
      active_ = true;
      lock.unlock();
      const std::int64_t device_frames = std::max<std::int64_t>(0, device_->queued_frames());
      lock.lock();
      std::vector<Buffer*> dropped;
      Buffer* next = nullptr;
      if (started_ && !queue_.empty()) {
        std::int64_t total = device_frames;
        for (const auto* b : queue_) total += frames_of(b);
        while (queue_.size() > 1 && total > max_delay_frames_) {
          total -= frames_of(queue_.front());
          dropped.push_back(queue_.front());
          queue_.pop_front();
        }
        next = queue_.front();
        queue_.pop_front();
        stats_.dropped_buffers += dropped.size();
        stats_.max_delay = std::max(stats_.max_delay,
                                    microseconds(total * 1'000'000 / static_cast<std::int64_t>(format_.sample_rate)));
      }
      lock.unlock();
      if (!dropped.empty() && !said_dropped_) {
        said_dropped_ = true;
        spdlog::warn("audio output: more than {} ms of sound waiting; dropping the oldest",
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         microseconds(max_delay_frames_ * 1'000'000 / format_.sample_rate))
                         .count());
      }
      for (auto* b : dropped) done_(b);
      if (next != nullptr) {
        play(*next);
        done_(next);
      }
      lock.lock();
      if (next != nullptr) ++stats_.played_buffers;
      if (on_stats_) on_stats_(stats_);
      active_ = false;
      idle_.notify_all();
    }
  }

  void play(const Buffer& b) {
    const std::uint32_t bpf = format_.bytes_per_frame();
    std::uint32_t frames = b.size / bpf;  // a part frame would swap the channels of what follows
    const std::uint8_t* p = b.data;
    while (frames > 0) {
      const auto n = device_->write(p, frames);
      if (n <= 0) return;  // the device failed: the rest of this buffer is lost
      frames -= static_cast<std::uint32_t>(n);
      p += static_cast<std::size_t>(n) * bpf;
    }
  }

  std::unique_ptr<PcmDevice> device_;
  const StreamFormat format_;
  BufferDone done_;
  const std::int64_t max_delay_frames_;
  std::function<void(QueuedOutputStats)> on_stats_;
  bool said_dropped_ = false;  // playback thread only

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Buffer*> queue_;
  std::vector<std::unique_ptr<Owned>> buffers_;
  QueuedOutputStats stats_;
  bool started_ = false;
  bool active_ = false;
  bool exit_ = false;
  std::thread thread_;
};

// Plays nothing, at real-time pace: written frames "play" from the moment
// the previous ones end; a write waits while more than `hold` would wait.
class NullDevice final : public PcmDevice {
 public:
  NullDevice(StreamFormat format, microseconds hold) : format_(format), hold_(hold) {}

  std::int64_t write(const std::uint8_t*, std::uint32_t frames) override {
    const auto now = Clock::now();
    if (end_ < now) end_ = now;
    const auto length = duration_of(frames);
    const auto ready = end_ + length - hold_;
    if (ready > now) std::this_thread::sleep_until(ready);
    end_ += length;
    return frames;
  }

  std::int64_t queued_frames() override {
    const auto left = end_ - Clock::now();
    if (left.count() <= 0) return 0;
    return std::chrono::duration_cast<microseconds>(left).count() * format_.sample_rate / 1'000'000;
  }

  void drop() override { end_ = Clock::now(); }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::duration duration_of(std::uint32_t frames) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / format_.sample_rate));
  }

  StreamFormat format_;
  microseconds hold_;
  Clock::time_point end_{};
};

class NullFactory final : public OutputFactory {
 public:
  std::string_view name() const override { return "null audio output"; }
  Result<std::unique_ptr<Output>, std::int32_t> new_output(StreamFormat format, BufferDone done) override {
    if (format.sample_rate == 0 || format.channels == 0) return Err(std::int32_t{-22});
    return queued_output(null_device(format), format, std::move(done));
  }
};

}  // namespace

std::unique_ptr<Output> queued_output(std::unique_ptr<PcmDevice> device, StreamFormat format, BufferDone done,
                                      std::chrono::microseconds max_delay,
                                      std::function<void(QueuedOutputStats)> on_stats) {
  return std::make_unique<QueuedOutput>(std::move(device), format, std::move(done), max_delay, std::move(on_stats));
}

std::unique_ptr<PcmDevice> null_device(StreamFormat format, std::chrono::microseconds hold) {
  return std::make_unique<NullDevice>(format, hold);
}

std::unique_ptr<OutputFactory> null_outputs() { return std::make_unique<NullFactory>(); }

}  // namespace lumaphore::platform::audio_output
