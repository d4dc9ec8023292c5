#pragma once

// The user interface's runtime under the engine bindings: numbered ports
// that the engine posts answers to from any thread, delivered on the user
// interface's event loop in the order they were posted.
//
//   auto& ports = PortRegistry::instance();
//   ports.set_waker([&] { scheduler.post([] { PortRegistry::instance().drain(); }); });
//   auto port = ports.open([](std::span<const std::uint8_t> envelope) { ... });   // event loop
//   ... engine posts to `port` through PortRegistry::post_object ...
//   ports.close(port);   // queued items of the port are dropped; later posts are refused
//
// A post to an unknown or closed port returns false and leaves the bytes to
// the engine. A post that was taken has its finalizer called exactly once:
// after its delivery, or when its port closes before delivery.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "lumaphore/engine/boundary.h"

namespace lumaphore::app::engine {

class PortRegistry {
 public:
  using Handler = std::function<void(std::span<const std::uint8_t> message)>;

  // The process's registry (the engine's posting function has no context).
  static PortRegistry& instance();

  PortRegistry() = default;
  ~PortRegistry();
  PortRegistry(const PortRegistry&) = delete;
  PortRegistry& operator=(const PortRegistry&) = delete;

  // A new port whose messages go to `handler` on the event loop.
  std::int64_t open(Handler handler);
  // Closes a port (any thread): its undelivered messages are dropped.
  void close(std::int64_t port);
  bool is_open(std::int64_t port) const;
  std::size_t open_ports() const;

  // Called, from the posting thread, when a message arrives while nothing is
  // waiting for delivery; it should arrange for drain() on the event loop.
  void set_waker(std::function<void()> waker);
  // Delivers every waiting message in posting order (event loop only).
  // Returns the number delivered.
  std::size_t drain();
  // Waits up to `timeout` until a message is waiting (tests without a loop).
  bool wait_for_message(std::chrono::milliseconds timeout);

  // The runtime's C functions handed to the engine.
  static bool post_object(std::int64_t port, const LumaphoreExternalBytes* object);
  static bool post_integer(std::int64_t port, std::int64_t value);
  static std::int64_t new_native_port(const char* name, void (*handler)(std::int64_t, void*), bool concurrent);
  static bool close_native_port(std::int64_t port);
  // The table for engine_attach_ui_runtime.
  static const LumaphoreRuntimeTable* runtime_table();

  struct Counts {
    std::uint64_t taken = 0;      // posts accepted
    std::uint64_t refused = 0;    // posts to closed or unknown ports
    std::uint64_t delivered = 0;  // messages handed to a handler
    std::uint64_t dropped = 0;    // messages whose port closed first
    std::uint64_t finalized = 0;  // finalizers called
  };
  Counts counts() const;

 private:
  struct Message;
  struct Finalize {
    void operator()(Message* m) const;
  };
  using MessagePtr = std::unique_ptr<Message, Finalize>;

  bool post(std::int64_t port, const LumaphoreExternalBytes* object);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::int64_t, std::shared_ptr<Handler>> ports_;
  std::deque<MessagePtr> inbox_;
  std::function<void()> waker_;
  std::int64_t next_port_ = 1;
  Counts counts_;
};

}  // namespace lumaphore::app::engine
