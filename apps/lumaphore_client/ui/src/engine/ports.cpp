/*
 * Carries byte messages from the engine to handlers registered in the user interface. post()
 * queues a message under the mutex and wakes the other side, and drain() takes messages out in
 * order and calls the handler of each port. A queued message owns its external bytes: destroying
 * its MessagePtr runs their finalizer through Finalize. Finalize locks the same mutex, so messages
 * must be destroyed with the mutex released. The runtime table gives the engine the static entry
 * points as function pointers.
 */
#include "lumaphore/app/engine/ports.hpp"

#include <vector>

namespace lumaphore::app::engine {

struct PortRegistry::Message {
  std::int64_t port;
  LumaphoreExternalBytes object;
  PortRegistry* owner;
};

void PortRegistry::Finalize::operator()(Message* m) const {
  if (m->object.finalizer != nullptr) m->object.finalizer(m->object.peer);
  {
    std::lock_guard lock(m->owner->mutex_);
    ++m->owner->counts_.finalized;
  }
  delete m;
}

PortRegistry& PortRegistry::instance() {
  // Never destroyed: the engine may post from its threads until the process ends.
  static auto* registry = new PortRegistry();
  return *registry;
}

PortRegistry::~PortRegistry() {
  // Declared outside the lock guard's block, so queued messages are finalized once the mutex is
  // free again.
  std::deque<MessagePtr> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(inbox_);
  }
}

std::int64_t PortRegistry::open(Handler handler) {
  std::lock_guard lock(mutex_);
  // Numbers count up and are not reused, so a late post to a closed port is refused and cannot
  // reach a newer one.
  const auto port = next_port_++;
  ports_.emplace(port, std::make_shared<Handler>(std::move(handler)));
  return port;
}

void PortRegistry::close(std::int64_t port) {
  std::vector<MessagePtr> dropped;  // finalized outside the lock
  // Moved out of the map so that the handler's captures are also destroyed after the lock is
  // released.
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    handler = std::move(it->second);
    ports_.erase(it);
    for (auto m = inbox_.begin(); m != inbox_.end();) {
      if ((*m)->port == port) {
        dropped.push_back(std::move(*m));
        m = inbox_.erase(m);
        ++counts_.dropped;
      } else {
        ++m;
      }
    }
  }
}

bool PortRegistry::is_open(std::int64_t port) const {
  std::lock_guard lock(mutex_);
  return ports_.count(port) != 0;
}

std::size_t PortRegistry::open_ports() const {
  std::lock_guard lock(mutex_);
  return ports_.size();
}

void PortRegistry::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

bool PortRegistry::post(std::int64_t port, const LumaphoreExternalBytes* object) {
  // When false is returned no Message exists, so the finalizer is not run here and the bytes
  // remain the caller's.
  if (object == nullptr) return false;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (ports_.count(port) == 0) {
      ++counts_.refused;
      return false;
    }
    ++counts_.taken;
    // One wake covers a batch: drain() loops until the inbox is empty, so three posts before it
    // runs wake once.
    const bool was_empty = inbox_.empty();
    inbox_.push_back(MessagePtr(new Message{port, *object, this}));
    if (was_empty) wake = waker_;
  }
  arrived_.notify_all();
  if (wake) wake();
  return true;
}

std::size_t PortRegistry::drain() {
  std::size_t delivered = 0;
  for (;;) {
    MessagePtr message;
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (inbox_.empty()) break;
      message = std::move(inbox_.front());
      inbox_.pop_front();
      if (auto it = ports_.find(message->port); it != ports_.end()) {
        // The copied pointer keeps the handler alive if it closes its own port while running.
        handler = it->second;
        ++counts_.delivered;
      } else {
        ++counts_.dropped;
      }
    }
    if (handler && *handler) {
      const auto len = message->object.length > 0 ? static_cast<std::size_t>(message->object.length) : 0;
      (*handler)(std::span<const std::uint8_t>(message->object.data, len));
      ++delivered;
    }
    // `message` is finalized here, after its handler ran.
  }
  return delivered;
}

bool PortRegistry::wait_for_message(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [this] { return !inbox_.empty(); });
}

PortRegistry::Counts PortRegistry::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool PortRegistry::post_object(std::int64_t port, const LumaphoreExternalBytes* object) {
  return instance().post(port, object);
}

bool PortRegistry::post_integer(std::int64_t, std::int64_t) {
  // No port of the user interface takes bare integers.
  return false;
}

std::int64_t PortRegistry::new_native_port(const char*, void (*handler)(std::int64_t, void*), bool) {
  if (handler == nullptr) return 0;
  // The lambda needs the number that open() has yet to return, so both share this cell, which is
  // filled before the caller learns the number.
  auto port = std::make_shared<std::int64_t>(0);
  *port = instance().open([handler, port](std::span<const std::uint8_t> message) {
    // The null finalizer fits a borrowed view: the queued message still owns the bytes, which are
    // valid only during the handler's call.
    LumaphoreExternalBytes view{const_cast<std::uint8_t*>(message.data()), static_cast<std::int32_t>(message.size()),
                                nullptr, nullptr};
    handler(*port, &view);
  });
  return *port;
}

bool PortRegistry::close_native_port(std::int64_t port) {
  if (!instance().is_open(port)) return false;
  instance().close(port);
  return true;
}

const LumaphoreRuntimeTable* PortRegistry::runtime_table() {
  static const LumaphoreRuntimeFunction functions[] = {
      {LUMAPHORE_RUNTIME_POST_OBJECT, reinterpret_cast<void*>(&PortRegistry::post_object)},
      {LUMAPHORE_RUNTIME_POST_INTEGER, reinterpret_cast<void*>(&PortRegistry::post_integer)},
      {LUMAPHORE_RUNTIME_NEW_NATIVE_PORT, reinterpret_cast<void*>(&PortRegistry::new_native_port)},
      {LUMAPHORE_RUNTIME_CLOSE_NATIVE_PORT, reinterpret_cast<void*>(&PortRegistry::close_native_port)},
  };
  // 4 is the number of entries in functions and must change with them.
  static const LumaphoreRuntimeTable table{LUMAPHORE_RUNTIME_MAJOR, 0, 4, functions};
  return &table;
}

}  // namespace lumaphore::app::engine
