#include <alsa/asoundlib.h>

#include <atomic>
#include <mutex>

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

// ALSA "default", else the null output (said once).
class SystemFactory final : public OutputFactory {
 public:
  SystemFactory() : alsa_("default"), null_(null_outputs()) { snd_lib_error_set_handler(quiet_alsa); }
  // ALSA, or the null output once it stands in for want of a sound device.
  std::string_view name() const override {
    return said_.load() ? "null audio output (no sound device)" : "ALSA output";
  }
  Result<std::unique_ptr<Output>, std::int32_t> new_output(StreamFormat format, BufferDone done) override {
    auto out = alsa_.new_output(format, done);
    if (out.ok()) return out;
    if (!said_.exchange(true)) {
      spdlog::warn("audio output: no sound device (ALSA \"default\": {}); playing into a null output",
                   snd_strerror(out.error()));
    }
    return null_->new_output(format, std::move(done));
  }

 private:
  AlsaFactory alsa_;
  std::unique_ptr<OutputFactory> null_;
  std::atomic<bool> said_{false};
};

}  // namespace

std::unique_ptr<OutputFactory> alsa_outputs(std::string device) {
  return std::make_unique<AlsaFactory>(std::move(device));
}

OutputFactory& system_outputs() {
  static OutputFactory* factory = new SystemFactory();  // lives for the process
  return *factory;
}

}  // namespace lumaphore::platform::audio_output
