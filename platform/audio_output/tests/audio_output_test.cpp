#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "lumaphore/audio_output/audio_output.hpp"
#include "lumaphore/audio_output/fake.hpp"
#include "lumaphore/audio_output/pcm_device.hpp"

namespace lumaphore::platform::audio_output {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Buffer*> buffers;
  BufferDone callback() {
    return [this](Buffer* b) {
      std::lock_guard lock(mutex);
      buffers.push_back(b);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return buffers.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return buffers.size();
  }
};

Buffer* filled(Output& out, std::uint32_t bytes) {
  auto b = out.allocate_buffer(16384);
  EXPECT_TRUE(b.ok());
  for (std::uint32_t i = 0; i < bytes; ++i) (*b)->data[i] = static_cast<std::uint8_t>(i);
  (*b)->size = bytes;
  return *b;
}

TEST(AlsaOutput, PlaysIntoAlsasNullDevice) {
  Done done;
  auto factory = alsa_outputs("null");
  auto out = factory->new_output({48000, 2}, done.callback());
  ASSERT_TRUE(out.ok()) << "ALSA \"null\" PCM: " << out.error();
  Buffer* a = filled(**out, 1920);
  Buffer* b = filled(**out, 1922);  // a trailing half frame is not played
  ASSERT_EQ((*out)->enqueue(a), 0);
  ASSERT_EQ((*out)->enqueue(b), 0);
  EXPECT_EQ(done.count(), 0u);  // nothing plays before start
  ASSERT_EQ((*out)->start(), 0);
  ASSERT_TRUE(done.wait_for(2));
  EXPECT_EQ(done.buffers[0], a);
  EXPECT_EQ(done.buffers[1], b);
  (*out)->stop();
  out->reset();
}

TEST(AlsaOutput, AMissingDeviceFails) {
  Done done;
  auto out = alsa_outputs("lumaphore_no_such_device")->new_output({48000, 2}, done.callback());
  EXPECT_FALSE(out.ok());
}

TEST(SystemOutput, AlwaysGivesAnOutput) {
  Done done;
  auto out = system_outputs().new_output({48000, 2}, done.callback());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ((*out)->enqueue(filled(**out, 192)), 0);
  ASSERT_EQ((*out)->start(), 0);
  EXPECT_TRUE(done.wait_for(1));
}

// The sound device fails to open for one session and opens for the next:
// each session's output is named after what plays in it.
TEST(StandInOutput, IsNamedOnlyWhileItStandsIn) {
  auto device = std::make_unique<FakeOutputFactory>();
  auto stand_in = std::make_unique<FakeOutputFactory>();
  FakeOutputFactory& d = *device;
  FakeOutputFactory& s = *stand_in;
  auto outputs = with_stand_in(std::move(device), std::move(stand_in));
  EXPECT_EQ(outputs->name(), "fake audio output");
  struct Session {
    bool device_opens;
    std::string_view name;
  };
  const Session sessions[] = {
      {false, "fake audio output (no sound device)"},
      {true, "fake audio output"},
      {true, "fake audio output"},
      {false, "fake audio output (no sound device)"},
  };
  int from_device = 0, from_stand_in = 0;
  for (const auto& session : sessions) {
    if (!session.device_opens) d.fail_new_output(-2);
    Done done;
    auto out = outputs->new_output({48000, 2}, done.callback());
    ASSERT_TRUE(out.ok());
    (session.device_opens ? from_device : from_stand_in) += 1;
    EXPECT_EQ(outputs->name(), session.name);
    EXPECT_EQ(d.record().outputs_created, from_device);
    EXPECT_EQ(s.record().outputs_created, from_stand_in);
  }
}

TEST(NullOutput, PlaysAtRealTimePace) {
  Done done;
  const StreamFormat format{48000, 2};
  auto out = queued_output(null_device(format, 20ms), format, done.callback(), 10s);
  const auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(out->enqueue(filled(*out, 960 * 4)), 0);  // 10 x 20 ms
  ASSERT_EQ(out->start(), 0);
  ASSERT_TRUE(done.wait_for(10));
  // 200 ms of sound, of which the device holds the last 20 ms when the last buffer is done.
  EXPECT_GE(Clock::now() - t0, 170ms);
}

TEST(QueuedOutput, StopDropsWhatWaitsAndCallsNothingAfterwards) {
  Done done;
  const StreamFormat format{48000, 2};
  auto out = queued_output(null_device(format, 10ms), format, done.callback(), 10s);
  ASSERT_EQ(out->start(), 0);
  // 64 x 83 ms: over 5 s still to play when the first is done, so the stop
  // comes first even on a loaded machine.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out->enqueue(filled(*out, 4000 * 4)), 0);
  ASSERT_TRUE(done.wait_for(1));
  out->stop();
  const auto after_stop = done.count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.count(), after_stop);
  EXPECT_LT(after_stop, 64u);
}

// Plays at half speed, like a device whose clock runs slow against the host's.
class SlowDevice final : public PcmDevice {
 public:
  std::int64_t write(const std::uint8_t*, std::uint32_t frames) override {
    const auto now = Clock::now();
    if (end_ < now) end_ = now;
    const auto length = std::chrono::microseconds(frames * 1'000'000ll / 24000);
    const auto ready = end_ + length - std::chrono::milliseconds(20);
    if (ready > now) std::this_thread::sleep_until(ready);
    end_ += length;
    return frames;
  }
  std::int64_t queued_frames() override {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
    return left <= 0 ? 0 : left * 24000 / 1'000'000;  // frames still to go at the slow rate
  }
  void drop() override { end_ = Clock::now(); }

 private:
  Clock::time_point end_{};
};

TEST(QueuedOutput, DelayStaysUnderTheBoundOnASlowDevice) {
  Done done;
  const StreamFormat format{48000, 2};
  std::mutex m;
  QueuedOutputStats last;
  auto out = queued_output(std::make_unique<SlowDevice>(), format, done.callback(), kMaxQueuedAudio,
                           [&](QueuedOutputStats s) {
                             std::lock_guard lock(m);
                             last = s;
                           });
  ASSERT_EQ(out->start(), 0);
  // 32 packets of 10 ms at once: 320 ms of sound, over twice the bound. The
  // device takes 20 ms of wall time for each, so the queue outgrows the
  // bound unless queueing them takes over half a second.
  constexpr std::size_t kPackets = 32;
  for (std::size_t i = 0; i < kPackets; ++i) {
    Buffer* b = *out->allocate_buffer(16384);
    b->size = 480 * 4;
    ASSERT_EQ(out->enqueue(b), 0);
  }
  // Each is played or dropped, and handed back.
  ASSERT_TRUE(done.wait_for(kPackets));
  out->stop();
  std::lock_guard lock(m);
  EXPECT_GT(last.dropped_buffers, 0u);
  // The bound, plus one packet of slack: the next buffer is always played.
  EXPECT_LE(last.max_delay, kMaxQueuedAudio + 10ms);
}

// A device whose write blocks until the test releases it, like a sound
// device that has stalled; it says when a write has begun and when it is
// closed.
class StalledDevice final : public PcmDevice {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool writing = false;
    bool released = false;
    bool closed = false;
  };
  explicit StalledDevice(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~StalledDevice() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->cv.notify_all();
  }
  std::int64_t write(const std::uint8_t*, std::uint32_t frames) override {
    std::unique_lock lock(shared_->mutex);
    shared_->writing = true;
    shared_->cv.notify_all();
    shared_->cv.wait(lock, [&] { return shared_->released; });
    return frames;
  }
  std::int64_t queued_frames() override { return 0; }
  void drop() override {}

 private:
  std::shared_ptr<Shared> shared_;
};

template <class Pred>
bool wait_on(StalledDevice::Shared& s, Pred pred) {
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, 10s, [&] { return pred(s); });
}

// Stop and the output's end give up on a write the device never finishes
// (after a short injected limit); no buffer-done comes after the stop, and
// the device is closed once its write returns.
TEST(QueuedOutput, AStalledDeviceNeverHoldsAStop) {
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stop, then dispose" : "dispose only");
    Done done;
    const StreamFormat format{48000, 2};
    auto shared = std::make_shared<StalledDevice::Shared>();
    auto out = queued_output(std::make_unique<StalledDevice>(shared), format, done.callback(), 10s, {}, 5ms);
    ASSERT_EQ(out->start(), 0);
    ASSERT_EQ(out->enqueue(filled(*out, 192)), 0);
    ASSERT_EQ(out->enqueue(filled(*out, 192)), 0);
    ASSERT_TRUE(wait_on(*shared, [](auto& s) { return s.writing; }));
    if (stop_first) out->stop();
    out.reset();  // returns although the write still blocks
    EXPECT_FALSE(shared->closed) << "the device stays open while its write runs";
    {
      std::lock_guard lock(shared->mutex);
      shared->released = true;
      shared->cv.notify_all();
    }
    ASSERT_TRUE(wait_on(*shared, [](auto& s) { return s.closed; })) << "the thread lets go of the device";
    EXPECT_EQ(done.count(), 0u) << "no buffer-done after the output gave up";
  }
}

// Buffers keep completing on the playback thread while the stop comes: the
// stop waits for the one under way and none runs after it returned.
TEST(QueuedOutput, StopWhileBufferDonesArrive) {
  class Instant final : public PcmDevice {
   public:
    std::int64_t write(const std::uint8_t*, std::uint32_t frames) override { return frames; }
    std::int64_t queued_frames() override { return 0; }
    void drop() override {}
  };
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> completed{0};
    const StreamFormat format{48000, 2};
    auto out = queued_output(std::make_unique<Instant>(), format,
                             [&](Buffer*) {
                               completed.fetch_add(1);
                               if (stopped.load()) late.fetch_add(1);
                             },
                             10s);
    std::vector<Buffer*> pool;
    for (int i = 0; i < 32; ++i) pool.push_back(filled(*out, 192));
    ASSERT_EQ(out->start(), 0);
    for (auto* b : pool) ASSERT_EQ(out->enqueue(b), 0);
    while (completed.load() == 0) std::this_thread::yield();
    out->stop();
    stopped.store(true);
    for (auto* b : pool) out->enqueue(b);  // queued but never started again: never played
    out.reset();
    EXPECT_EQ(late.load(), 0) << round;
  }
}

TEST(FakeOutput, InjectsFailuresAndCompletesByHand) {
  FakeOutputFactory fake;
  Done done;
  fake.fail_new_output(-1);
  EXPECT_FALSE(fake.new_output({48000, 2}, done.callback()).ok());
  fake.fail_allocation_at(1, -2);
  auto out = fake.new_output({44100, 1}, done.callback());
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE((*out)->allocate_buffer(16).ok());
  EXPECT_FALSE((*out)->allocate_buffer(16).ok());
  auto b = *(*out)->allocate_buffer(16);
  b->size = 4;
  fake.script_enqueue({-3});
  EXPECT_EQ((*out)->enqueue(b), -3);
  EXPECT_EQ((*out)->enqueue(b), 0);
  fake.script_start({-4});
  EXPECT_EQ((*out)->start(), -4);
  EXPECT_EQ((*out)->start(), 0);
  EXPECT_EQ(fake.outstanding(), 1);
  EXPECT_EQ(fake.complete(5), 1);
  EXPECT_EQ(done.buffers, std::vector<Buffer*>{b});
  out->reset();
  const auto r = fake.record();
  EXPECT_EQ(r.outputs_created, 1);
  EXPECT_EQ(r.outputs_disposed, 1);
  EXPECT_EQ(r.starts, 2);
  EXPECT_EQ(r.enqueued.size(), 1u);
  EXPECT_EQ(r.last_format, (StreamFormat{44100, 1}));
}

}  // namespace
}  // namespace lumaphore::platform::audio_output
