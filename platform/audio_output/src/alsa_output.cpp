#include <alsa/asoundlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "lumaphore/audio_output/pcm_device.hpp"

namespace lumaphore::platform::audio_output {

namespace {

// Device buffer: about 40 ms, in periods of about 10 ms.
constexpr unsigned kDeviceLatencyUs = 40'000;
// The device is opened non-blocking; a write waits for room this long at
// most before it answers, so a stalled device never holds a stop.
constexpr int kWriteWaitMs = 20;

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

class AlsaDevice final : public PcmDevice {
 public:
  explicit AlsaDevice(snd_pcm_t* pcm) : pcm_(pcm) {}
  ~AlsaDevice() override { snd_pcm_close(pcm_); }

  static Result<std::unique_ptr<PcmDevice>, std::int32_t> open(const std::string& name, StreamFormat format) {
    snd_pcm_t* pcm = nullptr;
    if (const int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); rc < 0) {
      return Err(rc);
    }
    if (const int rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, format.channels,
                                          format.sample_rate, 1, kDeviceLatencyUs);
        rc < 0) {
      snd_pcm_close(pcm);
      return Err(rc);
    }
    return std::unique_ptr<PcmDevice>(std::make_unique<AlsaDevice>(pcm));
  }

  std::int64_t write(const std::uint8_t* data, std::uint32_t frames) override {
    for (;;) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
      if (n >= 0) return n;
      if (n == -EAGAIN) {
        // Full: wait for room, a short while at most.
        const int ready = snd_pcm_wait(pcm_, kWriteWaitMs);
        if (ready == 0) return 0;
        if (ready > 0) continue;
        n = ready;
      }
      // Underrun (-EPIPE), suspend (-ESTRPIPE) or interruption: recover and write again.
      if (const int rc = snd_pcm_recover(pcm_, static_cast<int>(n), 1); rc < 0) return rc;
    }
  }

  std::int64_t queued_frames() override {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) return 0;
    return delay;
  }

  void drop() override {
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
  }

 private:
  snd_pcm_t* pcm_;
};

class AlsaFactory final : public OutputFactory {
 public:
  explicit AlsaFactory(std::string device) : device_(std::move(device)) {}
  std::string_view name() const override { return "ALSA output"; }
  Result<std::unique_ptr<Output>, std::int32_t> new_output(StreamFormat format, BufferDone done) override {
    if (format.sample_rate == 0 || format.channels == 0) return Err(std::int32_t{-EINVAL});
    auto device = AlsaDevice::open(device_, format);
    if (!device.ok()) return Err(device.error());
    return queued_output(std::move(*device), format, std::move(done));
  }

 private:
  std::string device_;
};

// The device's outputs, else the stand-in's (said once). Named after the
// latest output: a session after one that found no sound device names the
// device again when it opens.
class StandInFactory final : public OutputFactory {
 public:
  StandInFactory(std::unique_ptr<OutputFactory> device, std::unique_ptr<OutputFactory> stand_in)
      : device_(std::move(device)), stand_in_(std::move(stand_in)),
        stand_in_name_(std::string(stand_in_->name()) + " (no sound device)") {}
  std::string_view name() const override { return standing_in_.load() ? stand_in_name_ : device_->name(); }
  Result<std::unique_ptr<Output>, std::int32_t> new_output(StreamFormat format, BufferDone done) override {
    auto out = device_->new_output(format, done);
    if (out.ok()) {
      standing_in_.store(false);
      return out;
    }
    standing_in_.store(true);
    if (!said_.exchange(true)) {
      spdlog::warn("audio output: no sound device ({}: {}); playing into a {}", device_->name(),
                   snd_strerror(out.error()), stand_in_->name());
    }
    return stand_in_->new_output(format, std::move(done));
  }

 private:
  const std::unique_ptr<OutputFactory> device_;
  const std::unique_ptr<OutputFactory> stand_in_;
  const std::string stand_in_name_;
  std::atomic<bool> standing_in_{false};
  std::atomic<bool> said_{false};
};

}  // namespace

std::unique_ptr<OutputFactory> alsa_outputs(std::string device) {
  return std::make_unique<AlsaFactory>(std::move(device));
}

std::unique_ptr<OutputFactory> with_stand_in(std::unique_ptr<OutputFactory> outputs,
                                             std::unique_ptr<OutputFactory> stand_in) {
  return std::make_unique<StandInFactory>(std::move(outputs), std::move(stand_in));
}

OutputFactory& system_outputs() {
  static OutputFactory* factory = [] {
    snd_lib_error_set_handler(quiet_alsa);
    return with_stand_in(alsa_outputs("default"), null_outputs()).release();  // lives for the process
  }();
  return *factory;
}

}  // namespace lumaphore::platform::audio_output
