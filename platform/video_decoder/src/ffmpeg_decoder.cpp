#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "bgra_converter.hpp"
#include "lumaphore/video_decoder/ffmpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace lumaphore::platform::video_decoder {

namespace {

// A parameter set's bytes at most (the receiver keeps none larger), and the
// sets of a format at most: one per id.
constexpr std::size_t kMaxParameterSet = 0xFFFF;
constexpr std::size_t kMaxSps = 32;
constexpr std::size_t kMaxPps = 256;

// The decoder's configuration record says only that NAL units come with
// 4-byte lengths; the parameter sets go to the decoder in band, ahead of the
// first sample's slices, as later ones do. In band FFmpeg keeps every set
// by its id, as many as the stream numbers, and a set it cannot read costs
// only the pictures that use it.
class FfmpegFormat final : public Format {
 public:
  std::vector<std::uint8_t> avcc;
  std::vector<std::uint8_t> sets;  // SPS, then PPS, each led by its 4-byte length
};

class FfmpegSample final : public Sample {
 public:
  explicit FfmpegSample(AVPacket* p) : packet(p) {}
  ~FfmpegSample() override { av_packet_free(&packet); }
  AVPacket* packet;
};

// avcC: version 1, profile, compatibility and level of the first SPS,
// 4-byte lengths, no SPS, no PPS.
std::vector<std::uint8_t> avcc_record(ByteView sps) { return {1, sps[1], sps[2], sps[3], 0xFF, 0xE0, 0}; }

void append_length_prefixed(std::vector<std::uint8_t>& out, ByteView unit) {
  const auto n = static_cast<std::uint32_t>(unit.size());
  out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  out.insert(out.end(), unit.begin(), unit.end());
}

class FfmpegSession final : public Session {
 public:
  FfmpegSession(AVCodecContext* ctx, AVFrame* frame, std::vector<std::uint8_t> sets, Mode mode,
                OutputCallback output, int conversion_threads)
      : ctx_(ctx), frame_(frame), sets_(std::move(sets)), mode_(mode), output_(std::move(output)),
        converter_(conversion_threads) {
    if (mode_ == Mode::asynchronous) worker_ = std::thread([this] { run(); });
  }

  ~FfmpegSession() override {
    invalidate();
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  Result<std::unique_ptr<Sample>, StepError> make_sample(ByteView data, std::uint64_t frame_index) override {
    AVPacket* p = av_packet_alloc();
    if (p == nullptr) return Err(StepError{Step::create_block, AVERROR(ENOMEM)});
    auto sample = std::make_unique<FfmpegSample>(p);
    if (data.empty() || data.size() > static_cast<std::size_t>(INT32_MAX / 2))
      return Err(StepError{Step::create_block, AVERROR(EINVAL)});
    // The format's parameter sets lead the first sample.
    const std::size_t ahead = sets_.size();
    if (const int rc = av_new_packet(p, static_cast<int>(ahead + data.size())); rc < 0)
      return Err(StepError{Step::create_block, rc});
    if (ahead > 0) std::memcpy(p->data, sets_.data(), ahead);
    std::memcpy(p->data + ahead, data.data(), data.size());
    sets_ = {};
    if (invalid_) return Err(StepError{Step::create_sample, AVERROR(EINVAL)});
    p->pts = p->dts = static_cast<std::int64_t>(frame_index);
    p->duration = 1;
    return std::unique_ptr<Sample>(std::move(sample));
  }

  Status decode(std::unique_ptr<Sample> sample) override {
    auto* s = dynamic_cast<FfmpegSample*>(sample.get());
    if (s == nullptr || invalid_) return AVERROR(EINVAL);
    if (mode_ == Mode::synchronous) return decode_packet(s->packet, false);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return stop_ || queue_.size() < kMaxFramesInWorker; });
    if (stop_) return AVERROR(EINVAL);
    queue_.push_back(std::move(sample));
    work_.notify_one();
    return 0;
  }

  Status wait_for_pending() override {
    if (invalid_) return AVERROR(EINVAL);
    if (mode_ == Mode::synchronous) return 0;  // decode drains every picture before it returns
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return stop_ || (queue_.empty() && !busy_); });
    return 0;
  }

  void show_in(std::uint32_t width, std::uint32_t height) override {
    area_.store(static_cast<std::uint64_t>(width) << 32 | height, std::memory_order_relaxed);
  }

  void invalidate() override {
    invalid_ = true;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    work_.notify_all();
    room_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  static std::uint64_t index_of(std::int64_t pts) { return pts == AV_NOPTS_VALUE || pts < 0 ? 0 : pts; }

  // Sends one packet and hands every picture it completes to the output.
  // Failures of the packet go to the output too when `report` is set
  // (asynchronous mode: nobody else sees the status).
  Status decode_packet(AVPacket* packet, bool report) {
    const std::uint64_t index = index_of(packet->pts);
    const int sent = avcodec_send_packet(ctx_, packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      if (report) output_(index, sent, {});
      return sent;
    }
    for (;;) {
      const int rc = avcodec_receive_frame(ctx_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        output_(index, rc, {});
        break;
      }
      const std::uint64_t area = area_.load(std::memory_order_relaxed);
      const auto picture = converter_.convert(
          *frame_, PictureSize{static_cast<int>(std::min<std::uint64_t>(area >> 32, pixel_buffer::kMaxSide)),
                               static_cast<int>(std::min<std::uint64_t>(area & 0xFFFFFFFFu, pixel_buffer::kMaxSide))});
      const std::uint64_t picture_index = index_of(frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->pkt_dts);
      if (picture) {
        output_(picture_index, 0, picture);
      } else {
        output_(picture_index, AVERROR(ENOMEM), {});
      }
      av_frame_unref(frame_);
    }
    return 0;
  }

  void run() {
    pthread_setname_np(pthread_self(), "lumaphore-vdec");
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto sample = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      room_.notify_all();
      lock.unlock();
      decode_packet(static_cast<FfmpegSample*>(sample.get())->packet, true);
      sample.reset();
      lock.lock();
      busy_ = false;
      room_.notify_all();
    }
  }

  AVCodecContext* ctx_;
  AVFrame* frame_;
  std::vector<std::uint8_t> sets_;  // the format's, until the first sample takes them
  const Mode mode_;
  OutputCallback output_;
  BgraConverter converter_;
  std::atomic<bool> invalid_{false};
  std::atomic<std::uint64_t> area_{0};  // width << 32 | height; 0: unknown

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<Sample>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

class FfmpegBackend final : public Backend {
 public:
  explicit FfmpegBackend(FfmpegOptions options) : options_(options) {}

  std::string_view name() const override { return "FFmpeg libavcodec software decode"; }

  // Opening a decoder sets up the codec's shared tables the first time in
  // the process; a decoder opened and closed here leaves them ready.
  void prepare() override {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return;
    ctx->thread_count = 1;  // the tables do not depend on threads; start none
    (void)avcodec_open2(ctx, codec, nullptr);
    avcodec_free_context(&ctx);
  }

  Result<std::shared_ptr<const Format>, Status> create_format(std::span<const ByteView> sps,
                                                             std::span<const ByteView> pps) override {
    const auto valid = [](std::span<const ByteView> sets, std::size_t most, std::size_t least_bytes, int type) {
      return !sets.empty() && sets.size() <= most && std::all_of(sets.begin(), sets.end(), [&](ByteView set) {
        return set.size() >= least_bytes && set.size() <= kMaxParameterSet && (set[0] & 0x1F) == type;
      });
    };
    if (!valid(sps, kMaxSps, 4, 7) || !valid(pps, kMaxPps, 1, 8)) return Err(Status{AVERROR_INVALIDDATA});
    auto format = std::make_shared<FfmpegFormat>();
    format->avcc = avcc_record(sps.front());
    for (const auto set : sps) append_length_prefixed(format->sets, set);
    for (const auto set : pps) append_length_prefixed(format->sets, set);
    return std::shared_ptr<const Format>(std::move(format));
  }

  Result<std::unique_ptr<Session>, Status> create_session(std::shared_ptr<const Format> format, Mode mode,
                                                         OutputCallback output) override {
    const auto* f = dynamic_cast<const FfmpegFormat*>(format.get());
    if (f == nullptr || !output) return Err(Status{AVERROR(EINVAL)});
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return Err(Status{AVERROR_DECODER_NOT_FOUND});
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    auto fail = [&](int rc) {
      av_frame_free(&frame);
      avcodec_free_context(&ctx);
      return Err(Status{rc});
    };
    if (ctx == nullptr || frame == nullptr) return fail(AVERROR(ENOMEM));
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(f->avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata == nullptr) return fail(AVERROR(ENOMEM));
    std::memcpy(ctx->extradata, f->avcc.data(), f->avcc.size());
    ctx->extradata_size = static_cast<int>(f->avcc.size());
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = options_.threads;
    ctx->time_base = AVRational{1, 60};
    ctx->pkt_timebase = AVRational{1, 60};
    if (const int rc = avcodec_open2(ctx, codec, nullptr); rc < 0) return fail(rc);
    const int conversion = options_.threads > 0
                               ? options_.threads
                               : static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    return std::unique_ptr<Session>(
        std::make_unique<FfmpegSession>(ctx, frame, f->sets, mode, std::move(output), conversion));
  }

 private:
  FfmpegOptions options_;
};

}  // namespace

std::unique_ptr<Backend> ffmpeg_backend(FfmpegOptions options) { return std::make_unique<FfmpegBackend>(options); }

Backend& system_decoder() {
  static Backend* backend = ffmpeg_backend().release();  // lives for the process
  return *backend;
}

}  // namespace lumaphore::platform::video_decoder
