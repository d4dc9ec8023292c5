/*
 * Plays a keytap without any system behind it: a test thread queues key events, and the thread
 * calling run_slice() hands them to the callback and records each verdict. The tap keeps only its
 * callback and a reference to the backend; queue, switches and counters live in the backend under
 * mu_, and both sides wait and signal through the one cv_. The backend must therefore outlive its
 * taps, whose destructor still writes to it.
 */
#include "lumaphore/platform/keytap/fake.hpp"

#include <utility>

namespace lumaphore::platform::keytap {

class FakeBackend::FakeTap final : public Tap {
 public:
  FakeTap(FakeBackend& owner, Callback callback) : owner_(owner), callback_(std::move(callback)) {}

  ~FakeTap() override {
    std::lock_guard lock(owner_.mu_);
    owner_.running_ = false;
    owner_.destroyed_++;
    owner_.cv_.notify_all();
  }

  bool attach() override {
    std::lock_guard lock(owner_.mu_);
    // Read at attach time, so fail_attach() also works on a tap that was already created.
    return !owner_.fail_attach_;
  }

  void enable() override {}

  SliceResult run_slice(std::chrono::milliseconds limit) override {
    std::unique_lock lock(owner_.mu_);
    // Set by the first slice and kept between slices; only the tap's destructor clears it.
    if (!owner_.running_) {
      owner_.running_ = true;
      owner_.cv_.notify_all();
    }
    owner_.cv_.wait_for(lock, limit, [&] {
      return owner_.woken_ || owner_.disable_ || !owner_.queue_.empty();
    });
    // Cleared after the wait, not before it, so a wake() that came between two slices still ends
    // the next wait at once.
    owner_.woken_ = false;
    // Events are delivered in order, one at a time, without the lock held so
    // the callback may take its own locks and the test may push more.
    while (!owner_.queue_.empty()) {
      KeyEvent event = owner_.queue_.front();
      owner_.queue_.erase(owner_.queue_.begin());
      // The event has already left the queue, so this flag keeps wait_idle() blocked until the
      // callback has returned and the record is stored.
      owner_.delivering_ = true;
      lock.unlock();
      KeyEvent after = event;
      Verdict verdict = callback_(after);
      lock.lock();
      owner_.records_.push_back({event, verdict, after});
      owner_.delivering_ = false;
      owner_.cv_.notify_all();
    }
    // Checked after the queue is drained: with A and B queued before disable(), the records read
    // A, B, notice, and the slice returns Disabled.
    if (owner_.disable_) {
      owner_.disable_ = false;
      KeyEvent notice{kTypeTapDisabledByTimeout, 0, 0};
      lock.unlock();
      KeyEvent after = notice;
      Verdict verdict = callback_(after);
      lock.lock();
      owner_.records_.push_back({notice, verdict, after});
      owner_.cv_.notify_all();
      return SliceResult::Disabled;
    }
    return SliceResult::Running;
  }

  void forwarding_changed(bool on) override {
    std::lock_guard lock(owner_.mu_);
    owner_.forwarding_.push_back(on);
  }

  void wake() override {
    std::lock_guard lock(owner_.mu_);
    owner_.woken_ = true;
    owner_.cv_.notify_all();
  }

 private:
  FakeBackend& owner_;
  Callback callback_;
};

FakeBackend::~FakeBackend() = default;

std::unique_ptr<Tap> FakeBackend::create(std::uint64_t event_mask, Callback callback) {
  std::lock_guard lock(mu_);
  // Stored before the refusal check, so last_mask() reports a refused request too, while created()
  // does not count it.
  mask_ = event_mask;
  if (refuse_) return nullptr;
  created_++;
  return std::make_unique<FakeTap>(*this, std::move(callback));
}

void FakeBackend::refuse_create(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

void FakeBackend::fail_attach(bool fail) {
  std::lock_guard lock(mu_);
  fail_attach_ = fail;
}

// Takes no lock here, since the overload it calls locks mu_, which is not recursive.
void FakeBackend::push(const KeyEvent& event) { push(std::vector<KeyEvent>{event}); }

void FakeBackend::push(const std::vector<KeyEvent>& events) {
  std::lock_guard lock(mu_);
  queue_.insert(queue_.end(), events.begin(), events.end());
  cv_.notify_all();
}

void FakeBackend::disable() {
  std::lock_guard lock(mu_);
  disable_ = true;
  cv_.notify_all();
}

bool FakeBackend::wait_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return running_; });
}

bool FakeBackend::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !delivering_ && !disable_; });
}

std::vector<FakeRecord> FakeBackend::take_records() {
  std::lock_guard lock(mu_);
  return std::exchange(records_, {});
}

std::vector<bool> FakeBackend::forwarding_calls() const {
  std::lock_guard lock(mu_);
  return forwarding_;
}

int FakeBackend::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

int FakeBackend::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

std::uint64_t FakeBackend::last_mask() const {
  std::lock_guard lock(mu_);
  return mask_;
}

bool FakeBackend::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace lumaphore::platform::keytap
