#pragma once

// WaitPool: the threads of the engine calls that wait for long (an HTTP
// answer of the coordinator, a host's approval, a session's connect or
// disconnect, the host's answer to an input-method command) and of the
// ordered input calls. It grows: a job that finds no idle thread gets a new
// one at once, so a call never waits for a thread that another call holds,
// however many calls are waiting. Threads beyond the kept ones end after
// a while without work.
//
//   WaitPool pool("lumaphore-wait");
//   pool.post([] { ... may block ... });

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

  // Threads that stay when idle; others end after `idle_life` without work.
  static constexpr std::size_t kKeptThreads = 2;
  static constexpr std::chrono::seconds kIdleLife{30};

  // Starts the kept threads (throws std::system_error when it cannot).
  // `name`: at most 15 bytes. A pool lives for the process: its detached
  // threads use it until the end, so it is never destroyed.
  explicit WaitPool(const char* name, std::chrono::steady_clock::duration idle_life = kIdleLife);
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  // Runs `job` on an idle thread, or on a new one when none is idle. Never
  // throws: when no thread can be started, the job waits for the next
  // thread that becomes free. `job` must not throw.
  void post(Job job) noexcept;

  // Threads now, and the most there have been at once.
  std::size_t threads() const;
  std::size_t peak_threads() const;

 private:
  void start_thread();  // mutex_ held; throws std::system_error
  void run(bool kept);

  const char* name_;
  const std::chrono::steady_clock::duration idle_life_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace lumaphore::engine::bridge
