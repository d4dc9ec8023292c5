#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
  std::vector<Buffer*> pool;
  for (int i = 0; i < 32; ++i) pool.push_back(*out->allocate_buffer(16384));
  // 60 packets of 10 ms, one every 2 ms: 600 ms of sound that needs 1.2 s to
  // play. Faster than real time, so that the queue outgrows the bound even
  // when a loaded machine runs this thread late.
  for (int i = 0; i < 60; ++i) {
    Buffer* b = pool[i % pool.size()];
    b->size = 480 * 4;
    ASSERT_EQ(out->enqueue(b), 0);
    std::this_thread::sleep_for(2ms);
  }
  out->stop();
  std::lock_guard lock(m);
  EXPECT_GT(last.dropped_buffers, 0u);
  // The bound, plus one packet of slack: the next buffer is always played.
  EXPECT_LE(last.max_delay, kMaxQueuedAudio + 10ms);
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
