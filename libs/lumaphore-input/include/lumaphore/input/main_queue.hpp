#pragma once

// A designated thread with a task queue: the process's "main" thread for the
// work that must run there (input-source switching). Callers on other threads
// submit synchronously and block until their task has run.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace lumaphore::input {

class MainQueue {
 public:
  MainQueue();
  // Runs what is queued, then ends the thread.
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Whether the caller is the queue's thread.
  bool is_current() const;
  // False once the queue has been shut down (the task is not run).
  bool post(std::function<void()> task);
  // Runs `f` on the queue's thread and answers its result; directly when
  // called on that thread. After shutdown the task runs on the caller's
  // thread, one at a time.
  template <class F>
  std::invoke_result_t<F> run_sync(F&& f);
  // Ends the thread after the queued tasks; later submissions run inline.
  void shutdown();

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread::id id_;
  std::mutex inline_mu_;  // serialises tasks run inline after shutdown
  std::thread thread_;
};

template <class F>
std::invoke_result_t<F> MainQueue::run_sync(F&& f) {
  using R = std::invoke_result_t<F>;
  if (is_current()) return f();
  std::packaged_task<R()> task(std::forward<F>(f));
  auto result = task.get_future();
  auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
  if (!post([shared] { (*shared)(); })) {
    std::lock_guard lock(inline_mu_);
    (*shared)();
  }
  return result.get();
}

// The process's main queue, started on first use and ended when the
// process's statics are destroyed (or by shutdown()).
MainQueue& main_queue();

}  // namespace lumaphore::input
