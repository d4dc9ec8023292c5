#include <pthread.h>

#include <algorithm>
#include <atomic>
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

// What the playback thread shares with its output. The thread holds it too,
// so an output that gave up on a write the device never finished can go
// while the thread is still inside that write: the thread then ends on its
// own and the last holder closes the device.
struct QueueCore {
  QueueCore(std::unique_ptr<PcmDevice> d, StreamFormat f, BufferDone callback, microseconds max_delay,
            std::function<void(QueuedOutputStats)> stats)
      : device(std::move(d)), format(f), done(std::move(callback)),
        max_delay_frames(static_cast<std::int64_t>(max_delay.count()) * f.sample_rate / 1'000'000),
        on_stats(std::move(stats)) {}

  struct Owned {
    std::vector<std::uint8_t> bytes;
    Buffer buffer;
  };

  const std::unique_ptr<PcmDevice> device;
  const StreamFormat format;
  const BufferDone done;
  const std::int64_t max_delay_frames;
  const std::function<void(QueuedOutputStats)> on_stats;
  bool said_dropped = false;  // playback thread only

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Buffer*> queue;
  std::vector<std::unique_ptr<Owned>> buffers;
  QueuedOutputStats stats;
  bool started = false;
  bool active = false;
  bool exit = false;

  // Set once a stop gave up waiting for the device: no buffer-done runs any
  // more. A buffer-done runs holding done_mutex, so the stop that gives up
  // takes it once and then knows none is running.
  std::atomic<bool> abandoned{false};
  std::mutex done_mutex;

  std::int64_t frames_of(const Buffer* b) const { return b->size / format.bytes_per_frame(); }

  void buffer_done(Buffer* b) {
    std::lock_guard lock(done_mutex);
    if (!abandoned.load()) done(b);
  }

  bool interrupted() {
    std::lock_guard lock(mutex);
    return exit || !started;
  }

  void run() {
    pthread_setname_np(pthread_self(), "lumaphore-pcm");
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return exit || (started && !queue.empty()); });
      if (exit) return;
      active = true;
      lock.unlock();
      const std::int64_t device_frames = std::max<std::int64_t>(0, device->queued_frames());
      lock.lock();
      std::vector<Buffer*> dropped;
      Buffer* next = nullptr;
      if (started && !queue.empty()) {
        std::int64_t total = device_frames;
        for (const auto* b : queue) total += frames_of(b);
        while (queue.size() > 1 && total > max_delay_frames) {
          total -= frames_of(queue.front());
          dropped.push_back(queue.front());
          queue.pop_front();
        }
        next = queue.front();
        queue.pop_front();
        stats.dropped_buffers += dropped.size();
        stats.max_delay = std::max(stats.max_delay,
                                   microseconds(total * 1'000'000 / static_cast<std::int64_t>(format.sample_rate)));
      }
      lock.unlock();
      if (!dropped.empty() && !said_dropped) {
        said_dropped = true;
        spdlog::warn("audio output: more than {} ms of sound waiting; dropping the oldest",
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         microseconds(max_delay_frames * 1'000'000 / format.sample_rate))
                         .count());
      }
      for (auto* b : dropped) buffer_done(b);
      if (next != nullptr) {
        play(*next);
        buffer_done(next);
      }
      lock.lock();
      if (next != nullptr) ++stats.played_buffers;
      if (on_stats && !abandoned.load()) on_stats(stats);
      active = false;
      idle.notify_all();
    }
  }

  // Writes the buffer's whole frames; a stop ends it between two writes.
  void play(const Buffer& b) {
    const std::uint32_t bpf = format.bytes_per_frame();
    std::uint32_t frames = b.size / bpf;  // a part frame would swap the channels of what follows
    const std::uint8_t* p = b.data;
    while (frames > 0 && !interrupted()) {
      const auto n = device->write(p, frames);
      if (n < 0) return;  // the device failed: the rest of this buffer is lost
      frames -= static_cast<std::uint32_t>(n);
      p += static_cast<std::size_t>(n) * bpf;
    }
  }
};

class QueuedOutput final : public Output {
 public:
  QueuedOutput(std::unique_ptr<PcmDevice> device, StreamFormat format, BufferDone done, microseconds max_delay,
               std::function<void(QueuedOutputStats)> on_stats, std::chrono::milliseconds stop_limit)
      : core_(std::make_shared<QueueCore>(std::move(device), format, std::move(done), max_delay, std::move(on_stats))),
        stop_limit_(stop_limit) {
    thread_ = std::thread([core = core_] { core->run(); });
  }

  ~QueuedOutput() override {
    std::unique_lock lock(core_->mutex);
    core_->exit = true;
    core_->queue.clear();
    core_->work.notify_all();
    if (!wait_idle(lock)) {
      lock.unlock();
      thread_.detach();  // it ends when the device lets go, and closes the device
      return;
    }
    lock.unlock();
    thread_.join();
    core_->device->drop();
  }

  Result<Buffer*, std::int32_t> allocate_buffer(std::uint32_t capacity) override {
    if (capacity == 0) return Err(std::int32_t{-22});
    auto owned = std::make_unique<QueueCore::Owned>();
    owned->bytes.resize(capacity);
    owned->buffer.data = owned->bytes.data();
    owned->buffer.capacity = capacity;
    Buffer* b = &owned->buffer;
    std::lock_guard lock(core_->mutex);
    core_->buffers.push_back(std::move(owned));
    return b;
  }

  std::int32_t enqueue(Buffer* b) override {
    if (b == nullptr || b->size > b->capacity) return -22;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->exit || core_->abandoned.load()) return -22;
      core_->queue.push_back(b);
    }
    core_->work.notify_all();
    return 0;
  }

  std::int32_t start() override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->abandoned.load()) return -5;
      core_->started = true;
    }
    core_->work.notify_all();
    return 0;
  }

  void stop() override {
    std::unique_lock lock(core_->mutex);
    core_->started = false;
    core_->queue.clear();
    if (!wait_idle(lock)) return;
    lock.unlock();
    core_->device->drop();
  }

 private:
  // Waits (holding the core's lock) for the playback thread to leave its
  // write, at most the stop limit. When the device keeps it longer the
  // output gives up on the device: false, and from then on no buffer-done
  // runs.
  bool wait_idle(std::unique_lock<std::mutex>& lock) {
    if (core_->abandoned.load()) return false;
    if (core_->idle.wait_for(lock, stop_limit_, [this] { return !core_->active; })) return true;
    core_->abandoned.store(true);
    lock.unlock();
    { std::lock_guard running(core_->done_mutex); }  // a buffer-done under way has ended
    spdlog::warn("audio output: the sound device did not take its sound within {} ms; the device is dropped",
                 stop_limit_.count());
    lock.lock();
    return false;
  }

  std::shared_ptr<QueueCore> core_;
  const std::chrono::milliseconds stop_limit_;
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
                                      std::function<void(QueuedOutputStats)> on_stats,
                                      std::chrono::milliseconds stop_limit) {
  return std::make_unique<QueuedOutput>(std::move(device), format, std::move(done), max_delay, std::move(on_stats),
                                        stop_limit);
}

std::unique_ptr<PcmDevice> null_device(StreamFormat format, std::chrono::microseconds hold) {
  return std::make_unique<NullDevice>(format, hold);
}

std::unique_ptr<OutputFactory> null_outputs() { return std::make_unique<NullFactory>(); }

}  // namespace lumaphore::platform::audio_output
