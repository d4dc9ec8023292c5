#pragma once

// WaitPool: threads for jobs that may wait for long. It grows: a job that
// finds no idle thread gets a new one at once, so a job never waits for a
// thread that another job holds, however many jobs are waiting. Threads
// beyond the kept ones end after a while without work. When the system
// starts no more threads, a job waits for the next thread that becomes free.
//
//   WaitPool pool("lumaphore-wait");
//   if (!pool.post([] { ... may block ... })) { ... answer that it cannot run ... }
//
// The engine keeps two: one for the calls that wait for long (an HTTP answer
// of the coordinator, a host's approval, a session's connect or disconnect)
// and one of the ordered input calls' own (call_order.hpp), so that no input
// call ever waits behind a long call for a thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace lumaphore::engine::bridge {

class WaitPool {
 public:
  using Job = std::function<void()>;
  // Starts a detached thread named `name` running `body`; throws
  // std::system_error when the system refuses.
  using ThreadStarter = std::function<void(const char* name, std::function<void()> body)>;

  // Threads that stay when idle; others end after `idle_life` without work.
  static constexpr std::size_t kKeptThreads = 2;
  static constexpr std::chrono::seconds kIdleLife{30};

  // Starts the kept threads (throws std::system_error when it cannot).
  // `name`: at most 15 bytes. `start`: how threads are started (empty: a
  // std::thread with the name set). A pool lives for the process: its
  // detached threads use it until the end, so it is never destroyed.
  explicit WaitPool(const char* name, std::chrono::steady_clock::duration idle_life = kIdleLife,
                    ThreadStarter start = {});
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  // Queues `job` (which must not throw) for an idle thread, or a new one
  // when none is idle. False when it was not queued (the pool is closed, or
  // there was no memory for it): the job has been destroyed without running,
  // and the caller answers for it.
  [[nodiscard]] bool post(Job job) noexcept;

  // Refuses every later post; the jobs queued before still run.
  void close() noexcept;

  // Threads now, and the most there have been at once.
  std::size_t threads() const;
  std::size_t peak_threads() const;

 private:
  void start_thread();  // mutex_ held; throws std::system_error
  void run(bool kept);

  const char* name_;
  const std::chrono::steady_clock::duration idle_life_;
  const ThreadStarter start_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
  bool closed_ = false;
};

}  // namespace lumaphore::engine::bridge
