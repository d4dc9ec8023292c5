/*
 * Plays a decoder without decoding: it records what it is given and answers with status codes
 * queued beforehand, or 0 once a queue is empty. The backend keeps the queues, settings and
 * counters under its own mutex, and each session refers back to it, so it must outlive them. A
 * format leads to a session, whose make_sample() feeds decode(); unless the session is silent,
 * pictures or errors then reach the output callback on the caller's thread or a worker.
 * wait_for_pending() drains what is outstanding, and invalidate() ends the session.
 */
#include <thread>

#include "lumaphore/video_decoder/fake.hpp"

namespace lumaphore::platform::video_decoder {

namespace {

class FakeFormat final : public Format {
 public:
  std::vector<std::vector<std::uint8_t>> sps;
  std::vector<std::vector<std::uint8_t>> pps;
};

class FakeSample final : public Sample {
 public:
  std::vector<std::uint8_t> bytes;
  std::uint64_t frame_index = 0;
};

}  // namespace

// The session's mutex guards the worker's queue. No method holds it together with the backend's,
// so the two need no lock order.
class FakeBackend::FakeSession final : public Session {
 public:
  FakeSession(FakeBackend& backend, bool threaded, bool silent, bool reorder, std::uint32_t width,
              std::uint32_t height, OutputCallback output)
      : backend_(backend), threaded_(threaded), silent_(silent), reorder_(reorder), pool_(width, height),
        output_(std::move(output)) {
    if (threaded_) worker_ = std::thread([this] { run(); });
  }
  ~FakeSession() override {
    // Joins the worker before the members it uses are destroyed.
    invalidate();
    std::lock_guard lock(backend_.mutex_);
    --backend_.live_;
  }

  Result<std::unique_ptr<Sample>, StepError> make_sample(ByteView bytes, std::uint64_t frame_index) override {
    // The first failing step ends the loop and leaves later scripts untouched: -5 scripted for
    // fill_block is returned with that step, and create_sample's queue keeps its entries.
    for (const auto step : {Step::create_block, Step::fill_block, Step::create_sample}) {
      if (const auto s = backend_.next(step); s != 0) return Err(StepError{step, s});
    }
    auto sample = std::make_unique<FakeSample>();
    sample->bytes.assign(bytes.begin(), bytes.end());
    sample->frame_index = frame_index;
    return std::unique_ptr<Sample>(std::move(sample));
  }

  void show_in(std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(backend_.mutex_);
    backend_.shown_in_ = {width, height};
    ++backend_.areas_told_;
  }

  Status decode(std::unique_ptr<Sample> sample) override {
    if (const auto s = backend_.next(Step::decode_frame); s != 0) return s;
    auto* s = static_cast<FakeSample*>(sample.get());
    {
      std::lock_guard lock(backend_.mutex_);
      backend_.samples_.push_back({s->bytes, s->frame_index});
    }
    // The sample is already recorded, so a silent or invalidated session still reports success and
    // shows it in samples().
    if (silent_ || invalid_) return 0;
    if (!threaded_) {
      produce(s->frame_index);
      return 0;
    }
    std::lock_guard lock(mutex_);
    pending_.push_back(s->frame_index);
    cv_.notify_all();
    return 0;
  }

  Status wait_for_pending() override {
    {
      std::lock_guard lock(backend_.mutex_);
      ++backend_.waits_;
    }
    if (const auto s = backend_.next(Step::wait_frames); s != 0) return s;
    if (threaded_) {
      std::unique_lock lock(mutex_);
      // An empty queue is not enough: busy_ covers the index run() has taken but not yet
      // delivered.
      cv_.wait(lock, [this] { return stop_ || (pending_.empty() && !busy_); });
    }
    flush_held();
    return 0;
  }

  void invalidate() override {
    {
      std::lock_guard lock(mutex_);
      // Later calls stop here, so the destructor does not count a second invalidation.
      if (stop_) return;
      stop_ = true;
      pending_.clear();
    }
    invalid_ = true;
    cv_.notify_all();
    // Joined without mutex_ held, because run() must take it again to see stop_. A threaded
    // session's output must not call this, or the worker would join itself.
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(backend_.mutex_);
    ++backend_.invalidations_;
  }

 private:
  // One sample's output, or, when reordering, every other one late.
  void produce(std::uint64_t index) {
    // On the caller's thread, 0, 1, 2, 3 come out as 1, 0, 3, 2: 0 is held until 1 has gone out.
    if (reorder_ && !held_) {
      held_ = index;
      return;
    }
    emit(index);
    if (held_) emit(*std::exchange(held_, std::nullopt));
  }
  void flush_held() {
    // A worker uses held_ without a lock, so it must not be read here for a threaded session;
    // run() empties it once the queue is empty.
    if (!threaded_ && held_) emit(*std::exchange(held_, std::nullopt));
  }
  void emit(std::uint64_t index) {
    // Statuses are used in delivery order: if 0 is held, the first one goes to index 1. No mutex
    // is held during the callback, so it may call the backend's getters.
    if (const auto s = backend_.next_output(); s != 0) {
      output_(index, s, {});
      return;
    }
    output_(index, 0, pool_.acquire());
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      const auto index = pending_.front();
      pending_.pop_front();
      busy_ = true;
      lock.unlock();
      produce(index);
      if (held_) {
        // Nothing else queued: give the held picture out, as a real decoder does on its next turn.
        std::unique_lock peek(mutex_);
        const bool more = !pending_.empty();
        peek.unlock();
        if (!more) emit(*std::exchange(held_, std::nullopt));
      }
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  FakeBackend& backend_;
  const bool threaded_;
  const bool silent_;
  const bool reorder_;
  pixel_buffer::PixelBufferPool pool_;
  OutputCallback output_;
  std::optional<std::uint64_t> held_;
  std::atomic<bool> invalid_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

FakeBackend::FakeBackend() = default;
FakeBackend::~FakeBackend() = default;

void FakeBackend::script(Step step, std::vector<Status> statuses) {
  std::lock_guard lock(mutex_);
  auto& q = scripts_[step];
  // Calls add up, and each attempt uses one status: {0, 0, -1} fails only the third.
  q.insert(q.end(), statuses.begin(), statuses.end());
}

void FakeBackend::script_output(std::vector<Status> statuses) {
  std::lock_guard lock(mutex_);
  output_script_.insert(output_script_.end(), statuses.begin(), statuses.end());
}

void FakeBackend::set_output(Output output) {
  std::lock_guard lock(mutex_);
  // Read when a session is created, so a change affects later sessions only, as do picture size
  // and reordering.
  output_ = output;
}

void FakeBackend::set_picture_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

void FakeBackend::set_reorder(bool reorder) {
  std::lock_guard lock(mutex_);
  reorder_ = reorder;
}

std::vector<FakeBackend::CreatedSession> FakeBackend::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}
std::vector<FakeBackend::DecodedSample> FakeBackend::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}
int FakeBackend::formats_created() const {
  std::lock_guard lock(mutex_);
  return formats_;
}
int FakeBackend::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}
std::pair<std::uint32_t, std::uint32_t> FakeBackend::shown_in() const {
  std::lock_guard lock(mutex_);
  return shown_in_;
}
int FakeBackend::areas_told() const {
  std::lock_guard lock(mutex_);
  return areas_told_;
}
int FakeBackend::invalidations() const {
  std::lock_guard lock(mutex_);
  return invalidations_;
}
int FakeBackend::live_sessions() const {
  std::lock_guard lock(mutex_);
  // Lowered by a session's destructor, not by invalidate().
  return live_;
}

Status FakeBackend::next(Step step) {
  std::lock_guard lock(mutex_);
  auto& q = scripts_[step];
  if (q.empty()) return 0;
  const auto s = q.front();
  q.pop_front();
  return s;
}

Status FakeBackend::next_output() {
  std::lock_guard lock(mutex_);
  if (output_script_.empty()) return 0;
  const auto s = output_script_.front();
  output_script_.pop_front();
  return s;
}

Result<std::shared_ptr<const Format>, Status> FakeBackend::create_format(std::span<const ByteView> sps,
                                                                      std::span<const ByteView> pps) {
  // next() locks mutex_ itself, so it must come before the lock below.
  if (const auto s = next(Step::create_format); s != 0) return Err(s);
  auto f = std::make_shared<FakeFormat>();
  for (const auto set : sps) f->sps.emplace_back(set.begin(), set.end());
  for (const auto set : pps) f->pps.emplace_back(set.begin(), set.end());
  std::lock_guard lock(mutex_);
  ++formats_;
  return std::shared_ptr<const Format>(std::move(f));
}

Result<std::unique_ptr<Session>, Status> FakeBackend::create_session(std::shared_ptr<const Format> format, Mode mode,
                                                                    OutputCallback output) {
  if (const auto s = next(Step::create_session); s != 0) return Err(s);
  // The format must come from create_format() and not be null, as the cast checks nothing.
  const auto* f = static_cast<const FakeFormat*>(format.get());
  std::lock_guard lock(mutex_);
  sessions_.push_back({f->sps, f->pps, mode});
  ++live_;
  // own_thread gives a worker in any mode, follow_mode only for asynchronous.
  const bool threaded = output_ == Output::own_thread || (output_ == Output::follow_mode && mode == Mode::asynchronous);
  // mutex_ is still held, so the session's constructor must not lock it.
  return std::unique_ptr<Session>(std::make_unique<FakeSession>(*this, threaded, output_ == Output::none, reorder_,
                                                                width_, height_, std::move(output)));
}

}  // namespace lumaphore::platform::video_decoder
