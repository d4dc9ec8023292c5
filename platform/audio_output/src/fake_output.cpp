/*
 * Stands in for a sound device in tests, with no thread and no playback: enqueued buffers wait in
 * a list until the test completes them. Each output keeps its own buffers and waiting list, while
 * the scripted failures and the call record live in the factory, under the one mutex they all
 * lock. The factory points at the latest output without owning it, and completion and the
 * outstanding count go through that pointer.
 */
#include <memory>

#include "lumaphore/audio_output/fake.hpp"

namespace lumaphore::platform::audio_output {

// Holds a plain reference to the factory and locks its mutex even in the destructor, so the
// factory must outlive its outputs.
class FakeOutputFactory::FakeOutput final : public Output {
 public:
  FakeOutput(FakeOutputFactory& factory, BufferDone done) : factory_(factory), done_(std::move(done)) {}
  ~FakeOutput() override {
    std::lock_guard lock(factory_.mutex_);
    ++factory_.record_.outputs_disposed;
    // An older output destroyed after a newer one was made must not clear the newer one's pointer.
    if (factory_.live_ == this) factory_.live_ = nullptr;
  }

  Result<Buffer*, std::int32_t> allocate_buffer(std::uint32_t capacity) override {
    std::lock_guard lock(factory_.mutex_);
    // Failed allocations use up an index too: with index 1 set to fail, the first call succeeds,
    // the second fails and the third succeeds.
    const int index = allocations_++;
    ++factory_.record_.allocations;
    if (index == factory_.fail_alloc_index_) return Err(factory_.fail_alloc_status_);
    auto owned = std::make_unique<Owned>();
    owned->bytes.resize(capacity);
    owned->buffer.data = owned->bytes.data();
    owned->buffer.capacity = capacity;
    Buffer* b = &owned->buffer;
    buffers_.push_back(std::move(owned));
    return b;
  }

  std::int32_t enqueue(Buffer* b) override {
    std::lock_guard lock(factory_.mutex_);
    if (!factory_.enqueue_script_.empty()) {
      const auto s = factory_.enqueue_script_.front();
      factory_.enqueue_script_.pop_front();
      // A scripted 0 is used up and lets this call through, so {0, -3} fails the second enqueue. A
      // refused buffer is neither recorded nor queued.
      if (s != 0) return s;
    }
    // Copies the bytes now, so refilling the buffer later leaves the record unchanged.
    factory_.record_.enqueued.emplace_back(b->data, b->data + b->size);
    outstanding_.push_back(b);
    return 0;
  }

  std::int32_t start() override {
    std::lock_guard lock(factory_.mutex_);
    ++factory_.record_.starts;
    if (!factory_.start_script_.empty()) {
      const auto s = factory_.start_script_.front();
      factory_.start_script_.pop_front();
      return s;
    }
    return 0;
  }

  void stop() override {
    std::lock_guard lock(factory_.mutex_);
    ++factory_.record_.stops;
    outstanding_.clear();
  }

  // Called with the factory's mutex held; gives back the buffers to complete.
  std::vector<Buffer*> take(int n) {
    std::vector<Buffer*> out;
    while (n-- > 0 && !outstanding_.empty()) {
      out.push_back(outstanding_.front());
      outstanding_.pop_front();
    }
    return out;
  }
  int outstanding() const { return static_cast<int>(outstanding_.size()); }
  const BufferDone& done() const { return done_; }

 private:
  struct Owned {
    std::vector<std::uint8_t> bytes;
    Buffer buffer;
  };
  FakeOutputFactory& factory_;
  BufferDone done_;
  int allocations_ = 0;
  // Held by pointer so that the Buffer addresses handed out stay valid as the vector grows.
  std::vector<std::unique_ptr<Owned>> buffers_;
  std::deque<Buffer*> outstanding_;
};

FakeOutputFactory::FakeOutputFactory() = default;
FakeOutputFactory::~FakeOutputFactory() = default;

void FakeOutputFactory::fail_new_output(std::int32_t status) {
  std::lock_guard lock(mutex_);
  fail_new_ = status;
}

void FakeOutputFactory::fail_allocation_at(int index, std::int32_t status) {
  std::lock_guard lock(mutex_);
  fail_alloc_index_ = index;
  fail_alloc_status_ = status;
}

void FakeOutputFactory::script_enqueue(std::vector<std::int32_t> statuses) {
  std::lock_guard lock(mutex_);
  enqueue_script_.insert(enqueue_script_.end(), statuses.begin(), statuses.end());
}

void FakeOutputFactory::script_start(std::vector<std::int32_t> statuses) {
  std::lock_guard lock(mutex_);
  start_script_.insert(start_script_.end(), statuses.begin(), statuses.end());
}

int FakeOutputFactory::complete(int n) {
  std::vector<Buffer*> buffers;
  BufferDone done;
  {
    std::lock_guard lock(mutex_);
    if (live_ == nullptr) return 0;
    buffers = live_->take(n);
    done = live_->done();
  }
  // Runs after the lock is released, since a callback that enqueues again would otherwise deadlock
  // on the mutex.
  for (auto* b : buffers) done(b);
  return static_cast<int>(buffers.size());
}

FakeOutputFactory::Record FakeOutputFactory::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

int FakeOutputFactory::outstanding() const {
  std::lock_guard lock(mutex_);
  return live_ ? live_->outstanding() : 0;
}

Result<std::unique_ptr<Output>, std::int32_t> FakeOutputFactory::new_output(StreamFormat format, BufferDone done) {
  std::lock_guard lock(mutex_);
  // The status is cleared as it is returned, so one injected failure hits one call, which is not
  // counted as created.
  if (fail_new_ != 0) return Err(std::exchange(fail_new_, 0));
  ++record_.outputs_created;
  record_.last_format = format;
  auto out = std::make_unique<FakeOutput>(*this, std::move(done));
  live_ = out.get();
  return std::unique_ptr<Output>(std::move(out));
}

}  // namespace lumaphore::platform::audio_output
