#pragma once

// The runtime of one video session: an I/O context run by named workers,
// reached from other threads only through a door that its end closes.
//
// Other threads post into a session's context: the input thread sending
// through the control session whose worker lives there, a GStreamer
// streaming thread waking a reader parked there, the peer connection's
// callbacks. The context's shutdown empties its queue without its lock, so
// nothing may post while it runs. Every executor the runtime hands out
// therefore passes through its door; the end stops and joins the workers,
// closes the door (it returns once no post is on its way in), and only then
// destroys the work still queued. A post the closed door turns away is kept
// until the queued work is gone and destroyed with it, on the ending thread;
// one that comes later is destroyed where it was posted.
//
// Threads may hold an executor long after the end (a peer connection's
// teardown thread, a stack callback, a signal closure released late), and a
// strand made over one keeps its queue and lock in the context. So the
// runtime and every executor it hands out own the context together: it goes
// with the last of them, on whichever thread lets go of it.
//
//   auto runtime = SessionRuntime::build(spawner);   // workers running
//   co_spawn(runtime->executor(), ...);
//   ...
//   runtime->end();     // workers joined, door shut, queued work destroyed
//   runtime.reset();    // the context stays while an executor of it exists

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "lumaphore/base/result.hpp"

namespace lumaphore::engine::session {

// Starts a named thread; throws std::system_error when the system refuses.
using ThreadSpawner = std::function<std::thread(const char* name, std::function<void()> body)>;

// `spawner`'s thread, or a std::thread with the name set when it is empty.
std::thread spawn_named(const ThreadSpawner& spawner, const char* name, std::function<void()> body);

// The way into one context from any thread. Open, posts pass (counted while
// on their way in); closed, they are turned away.
class RuntimeDoor {
 public:
  RuntimeDoor() = default;
  RuntimeDoor(const RuntimeDoor&) = delete;
  RuntimeDoor& operator=(const RuntimeDoor&) = delete;
  ~RuntimeDoor();

  // True while open: the caller posts, then calls leave().
  bool enter() noexcept;
  void leave() noexcept;

  // Shuts the door; returns once no post that entered is still on its way.
  void close();
  bool closed() const noexcept;

  // A post turned away: kept until bury(), or destroyed at once after it.
  template <class F>
  void turn_away(F&& f) {
    keep(std::make_unique<Kept<std::decay_t<F>>>(std::forward<F>(f)));
  }
  // Destroys the posts turned away so far (the context's queue is gone);
  // later ones are destroyed where they are posted.
  void bury();

  // Posts turned away so far.
  std::uint64_t turned_away() const noexcept { return turned_away_.load(); }

 private:
  struct Held {
    virtual ~Held() = default;
    std::unique_ptr<Held> next;
  };
  template <class F>
  struct Kept final : Held {
    explicit Kept(F&& f) : function(std::move(f)) {}
    explicit Kept(const F& f) : function(f) {}
    F function;
  };
  void keep(std::unique_ptr<Held> held);

  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  // kClosed, plus the posts on their way in.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint64_t> turned_away_{0};
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::unique_ptr<Held> kept_;  // mutex_
  bool buried_ = false;         // mutex_
};

// An executor that passes through a door: while it is open, what it is given
// goes to `Inner`; once it is closed, the door keeps it. Properties are those
// of `Inner` (a required or preferred one gives the same kind of executor).
// The door's owner may own what `Inner` runs on as well (the runtime's door
// pointer keeps its context alive), so a copy is always safe to use.
template <class Inner>
class DoorExecutor {
 public:
  DoorExecutor(std::shared_ptr<RuntimeDoor> door, Inner inner) noexcept
      : door_(std::move(door)), inner_(std::move(inner)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> DoorExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {door_, boost::asio::require(inner_, p)};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> DoorExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {door_, boost::asio::prefer(inner_, p)};
  }

  template <class F>
  void execute(F&& f) const {
    if (!door_->enter()) {
      door_->turn_away(std::forward<F>(f));
      return;
    }
    struct Leave {
      RuntimeDoor& door;
      ~Leave() { door.leave(); }
    } leave{*door_};
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const DoorExecutor& a, const DoorExecutor& b) noexcept {
    return a.door_ == b.door_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const DoorExecutor& a, const DoorExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class DoorExecutor;

  std::shared_ptr<RuntimeDoor> door_;
  Inner inner_;
};

class SessionRuntime {
 public:
  // Starts `workers` workers named `name` (at most 15 bytes). An error when
  // one cannot be started (those already running are stopped).
  static Result<std::unique_ptr<SessionRuntime>, std::string> build(const ThreadSpawner& spawner, unsigned workers,
                                                                    const char* name);
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;
  ~SessionRuntime();  // end()

  // The runtime's executor, through its door: the only way in.
  boost::asio::any_io_executor executor();

  // Stops and joins the workers, closes the door, then destroys every
  // handler and operation still queued (an abandoned attempt's frame with
  // its peer connection, sockets and pipeline; the control session's
  // worker) and the posts the door turned away. The bare context object
  // stays while the runtime or any executor of it (a strand over one
  // included) exists: a thread that still holds one may post, is turned
  // away, and its post is destroyed on that thread. Idempotent.
  void end();

  // Tests: the door.
  const RuntimeDoor& door() const noexcept { return *door_; }

 private:
  explicit SessionRuntime(unsigned workers);

  // An I/O context whose work can be destroyed while the object stays.
  class Context : public boost::asio::io_context {
   public:
    explicit Context(int concurrency) : boost::asio::io_context(concurrency) {}
    void shut_down() { shutdown(); }
  };

  // The context and its door in one block. The door is destroyed first: what
  // it still keeps may refer to the context.
  struct Core {
    explicit Core(int concurrency) : ctx(concurrency) {}
    Context ctx;
    RuntimeDoor door;
  };

  std::shared_ptr<Core> core_;
  Context& ctx_;
  // The core's door, owning the core: every executor handed out holds one.
  std::shared_ptr<RuntimeDoor> door_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  bool ended_ = false;
};

}  // namespace lumaphore::engine::session
