/*
 * Plays the runtime's side of the engine boundary: posted objects enter through post_object(),
 * wait in their port's queue, and leave through wait_next(), take_all() or collect_all(). All
 * three ways out go through collect(), which runs the finalizer and checks the peer against the
 * live set. One mutex guards the ports, counters and table, since posts and test reads may come
 * from different threads.
 */
#include "recording_runtime.hpp"

namespace lumaphore::engine::testing {

namespace {
// The name, handler and flag are ignored: messages for such a port are queued like any others, and
// the handler is not called.
int64_t new_native_port(const char*, void (*)(int64_t, void*), bool) {
  return RecordingRuntime::instance().open_port();
}
bool close_native_port(int64_t port) {
  RecordingRuntime::instance().close_port(port);
  return true;
}
}  // namespace

RecordingRuntime& RecordingRuntime::instance() {
  // Never deleted, so a post that arrives while the process is exiting still finds a live object.
  static auto* runtime = new RecordingRuntime();
  return *runtime;
}

void RecordingRuntime::reset() {
  // Runs before the lock is taken because it locks the same non-recursive mutex, and before the
  // ports are cleared because dropping a Held runs no finalizer. next_port_ is left as it is, so a
  // late post to an earlier automatic number does not land on a newly numbered port.
  collect_all();
  std::lock_guard lock(mutex_);
  ports_.clear();
  refuse_ = false;
  taken_ = refused_ = finalized_ = bad_finalized_ = 0;
  live_.clear();
}

std::int64_t RecordingRuntime::open_port() {
  std::lock_guard lock(mutex_);
  const auto port = next_port_++;
  ports_[port] = Port{};
  return port;
}

void RecordingRuntime::open_port(std::int64_t port) {
  std::lock_guard lock(mutex_);
  ports_[port] = Port{};
}

void RecordingRuntime::close_port(std::int64_t port) {
  std::lock_guard lock(mutex_);
  // Only marks the port: envelopes already queued can still be taken.
  if (auto it = ports_.find(port); it != ports_.end()) it->second.open = false;
}

void RecordingRuntime::refuse_posts(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void RecordingRuntime::refuse_next_post(std::int64_t port) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(port);
  // Requests add up, so two calls make two posts fail.
  if (it != ports_.end()) ++it->second.refuse_next;
}

bool RecordingRuntime::post_object(std::int64_t port, const LumaphoreExternalBytes* object) {
  return instance().post(port, object);
}

// Refuses without touching the refused counter.
bool RecordingRuntime::post_integer(std::int64_t, std::int64_t) { return false; }

bool RecordingRuntime::post(std::int64_t port, const LumaphoreExternalBytes* object) {
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    // These refusals come first, so a post to a closed port does not use up a pending refuse_next.
    if (refuse_ || object == nullptr || it == ports_.end() || !it->second.open) {
      ++refused_;
      return false;
    }
    if (it->second.refuse_next > 0) {
      --it->second.refuse_next;
      ++refused_;
      return false;
    }
    // Copies the descriptor, not the bytes it points to; those must stay valid until the finalizer
    // runs.
    it->second.queue.push_back(Held{*object});
    live_.insert(object->peer);
    ++taken_;
  }
  changed_.notify_all();
  return true;
}

const LumaphoreRuntimeTable* RecordingRuntime::table(std::int32_t major) {
  std::lock_guard lock(mutex_);
  // Kept in members because the engine gets raw pointers to them. Another call rewrites the same
  // table, also for holders of the earlier pointer.
  functions_ = {
      {LUMAPHORE_RUNTIME_POST_OBJECT, reinterpret_cast<void*>(&RecordingRuntime::post_object)},
      {LUMAPHORE_RUNTIME_POST_INTEGER, reinterpret_cast<void*>(&RecordingRuntime::post_integer)},
      {LUMAPHORE_RUNTIME_NEW_NATIVE_PORT, reinterpret_cast<void*>(&new_native_port)},
      {LUMAPHORE_RUNTIME_CLOSE_NATIVE_PORT, reinterpret_cast<void*>(&close_native_port)},
  };
  table_ = LumaphoreRuntimeTable{major, 0, static_cast<std::int32_t>(functions_.size()), functions_.data()};
  return &table_;
}

Bytes RecordingRuntime::collect(Held& held) {
  const auto& o = held.object;
  // Copied before the finalizer, which may free the data. The mutex is held throughout, so a
  // finalizer must not call back into this runtime.
  Bytes bytes(o.data, o.data + o.length);
  // If one peer is queued twice, the first collection erases it and the second counts as bad.
  if (live_.erase(o.peer) == 0) ++bad_finalized_;
  ++finalized_;
  o.finalizer(o.peer);
  return bytes;
}

std::optional<Bytes> RecordingRuntime::wait_next(std::int64_t port, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool got = changed_.wait_for(lock, timeout, [&] {
    // Uses find so that waiting does not create the port; it may be opened during the wait.
    auto it = ports_.find(port);
    return it != ports_.end() && !it->second.queue.empty();
  });
  if (!got) return std::nullopt;
  auto& queue = ports_[port].queue;
  Held held = queue.front();
  queue.pop_front();
  return collect(held);
}

std::vector<Bytes> RecordingRuntime::take_all(std::int64_t port) {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  auto it = ports_.find(port);
  if (it == ports_.end()) return out;
  while (!it->second.queue.empty()) {
    Held held = it->second.queue.front();
    it->second.queue.pop_front();
    out.push_back(collect(held));
  }
  return out;
}

std::size_t RecordingRuntime::queued(std::int64_t port) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(port);
  return it == ports_.end() ? 0 : it->second.queue.size();
}

void RecordingRuntime::collect_all() {
  std::lock_guard lock(mutex_);
  // Closed ports are drained too, and the ports themselves remain.
  for (auto& [port, p] : ports_) {
    while (!p.queue.empty()) {
      Held held = p.queue.front();
      p.queue.pop_front();
      collect(held);
    }
  }
}

std::uint64_t RecordingRuntime::posts_taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}
std::uint64_t RecordingRuntime::posts_refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}
std::uint64_t RecordingRuntime::finalizers_called() const {
  std::lock_guard lock(mutex_);
  return finalized_;
}
std::uint64_t RecordingRuntime::bad_finalizations() const {
  std::lock_guard lock(mutex_);
  return bad_finalized_;
}
std::size_t RecordingRuntime::live_objects() const {
  std::lock_guard lock(mutex_);
  // Counts distinct peers: three taken and two collected leaves 1.
  return live_.size();
}

}  // namespace lumaphore::engine::testing
