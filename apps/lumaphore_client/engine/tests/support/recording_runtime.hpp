#pragma once

// A recording user-interface runtime for engine tests: ports that queue the
// envelopes the engine posts, closable ports, and counting of the external
// byte arrays' finalizers. It stands where the user interface's runtime
// stands, so hand its C functions to the engine:
//
//   auto& rt = RecordingRuntime::instance();
//   rt.reset();
//   engine_set_post_object(&RecordingRuntime::post_object);
//   engine_attach_ui_runtime(rt.table());
//   auto port = rt.open_port();
//   ... engine_dispatch_async(id, port, ...);
//   auto env = rt.wait_next(port);          // the bytes; the object is collected
//
// An object the runtime took stays alive (its bytes uncopied) until a test
// takes it or collect_all() runs; taking it calls its finalizer once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::testing {

using Bytes = std::vector<std::uint8_t>;

class RecordingRuntime {
 public:
  static RecordingRuntime& instance();

  // Closes every port and collects every object still held; counters to 0.
  void reset();

  // A new open port (or the given number).
  std::int64_t open_port();
  void open_port(std::int64_t port);
  void close_port(std::int64_t port);
  // Every later post fails (as after the runtime went away) while set.
  void refuse_posts(bool refuse);
  // The next post to an open `port` fails once; the port stays open.
  void refuse_next_post(std::int64_t port);

  // The runtime's C functions.
  static bool post_object(std::int64_t port, const LumaphoreExternalBytes* object);
  static bool post_integer(std::int64_t port, std::int64_t value);
  const LumaphoreRuntimeTable* table(std::int32_t major = LUMAPHORE_RUNTIME_MAJOR);

  // Takes the next envelope of a port, waiting up to `timeout`.
  // (The default is a safety net for an answer that must come: generous,
  // so that a loaded machine under the sanitizers still sees it.)
  std::optional<Bytes> wait_next(std::int64_t port,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  // Takes everything queued on a port now.
  std::vector<Bytes> take_all(std::int64_t port);
  std::size_t queued(std::int64_t port);

  // Collects every object still held (finalizers run).
  void collect_all();

  std::uint64_t posts_taken() const;
  std::uint64_t posts_refused() const;
  std::uint64_t finalizers_called() const;
  // Finalizers called for a peer that was not live (twice, or never posted).
  std::uint64_t bad_finalizations() const;
  // Objects taken and not yet collected.
  std::size_t live_objects() const;

 private:
  struct Held {
    LumaphoreExternalBytes object;
  };
  struct Port {
    bool open = true;
    int refuse_next = 0;
    std::deque<Held> queue;
  };
  Bytes collect(Held& held);  // copies the bytes and runs the finalizer; mutex held
  bool post(std::int64_t port, const LumaphoreExternalBytes* object);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, Port> ports_;
  std::int64_t next_port_ = 1000;
  bool refuse_ = false;
  std::uint64_t taken_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t finalized_ = 0;
  std::uint64_t bad_finalized_ = 0;
  std::set<void*> live_;
  std::vector<LumaphoreRuntimeFunction> functions_;
  LumaphoreRuntimeTable table_{};
};

}  // namespace lumaphore::engine::testing
