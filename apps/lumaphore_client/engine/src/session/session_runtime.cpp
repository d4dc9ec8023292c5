#include "session/session_runtime.hpp"

#include <pthread.h>

#include <system_error>

namespace lumaphore::engine::session {

namespace asio = boost::asio;

std::thread spawn_named(const ThreadSpawner& spawner, const char* name, std::function<void()> body) {
  if (spawner) return spawner(name, std::move(body));
  std::thread t([body = std::move(body)] { body(); });
  ::pthread_setname_np(t.native_handle(), name);
  return t;
}

// ---------------------------------------------------------------------------
// The door.

RuntimeDoor::~RuntimeDoor() {
  // A long chain is unlinked one by one, not by recursion.
  auto held = std::move(kept_);
  while (held) held = std::move(held->next);
}

bool RuntimeDoor::enter() noexcept {
  if ((state_.fetch_add(1) & kClosed) == 0) return true;
  leave();
  return false;
}

void RuntimeDoor::leave() noexcept {
  if (state_.fetch_sub(1) == (kClosed | 1)) {
    // The last post on its way in while the door closes: wake close().
    std::lock_guard lock(mutex_);
    drained_.notify_all();
  }
}

void RuntimeDoor::close() {
  state_.fetch_or(kClosed);
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return state_.load() == kClosed; });
}

bool RuntimeDoor::closed() const noexcept { return (state_.load() & kClosed) != 0; }

void RuntimeDoor::keep(std::unique_ptr<Held> held) {
  turned_away_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    if (!buried_) {
      held->next = std::move(kept_);
      kept_ = std::move(held);
      return;
    }
  }
  held.reset();  // outside the lock: destroying it may post again
}

void RuntimeDoor::bury() {
  std::unique_ptr<Held> doomed;
  {
    std::lock_guard lock(mutex_);
    buried_ = true;
    doomed = std::move(kept_);
  }
  while (doomed) doomed = std::move(doomed->next);
}

// ---------------------------------------------------------------------------
// The runtime.

SessionRuntime::SessionRuntime(unsigned workers)
    : core_(std::make_shared<Core>(static_cast<int>(workers))),
      ctx_(core_->ctx),
      door_(core_, &core_->door),
      work_(asio::make_work_guard(ctx_)) {}

Result<std::unique_ptr<SessionRuntime>, std::string> SessionRuntime::build(const ThreadSpawner& spawner,
                                                                           unsigned workers, const char* name) {
  auto runtime = std::unique_ptr<SessionRuntime>(new SessionRuntime(workers));
  try {
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.push_back(spawn_named(spawner, name, [ctx = &runtime->ctx_] { ctx->run(); }));
    }
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));  // the destructor stops the workers already running
  }
  return runtime;
}

SessionRuntime::~SessionRuntime() { end(); }

asio::any_io_executor SessionRuntime::executor() {
  return DoorExecutor<asio::io_context::executor_type>(door_, ctx_.get_executor());
}

void SessionRuntime::end() {
  if (std::exchange(ended_, true)) return;
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // The doors: once closed, nothing reaches the queue any more (no worker
  // runs a handler inline in a post either: they are joined).
  door_->close();
  // Then the drain, with no other thread in the context.
  ctx_.shut_down();
  door_->bury();
}

}  // namespace lumaphore::engine::session
