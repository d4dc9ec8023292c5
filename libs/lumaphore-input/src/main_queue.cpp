/*
 * Runs posted tasks one by one, in posting order, on a thread of its own. The task queue, stop
 * flag and thread id are guarded by mu_. After shutdown new tasks are refused, but queued ones
 * still run.
 */
#include "lumaphore/input/main_queue.hpp"

#include <pthread.h>

namespace lumaphore::input {

MainQueue::MainQueue() {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "lumaphore-main");
    {
      std::lock_guard lock(mu_);
      id_ = std::this_thread::get_id();
    }
    started.set_value();
    run();
  });
  // Ensures id_ is set before anyone can call is_current, and keeps the captured promise alive
  // until it is used.
  ready.wait();
}

MainQueue::~MainQueue() {
  shutdown();
}

bool MainQueue::is_current() const {
  std::lock_guard lock(mu_);
  return id_ == std::this_thread::get_id();
}

bool MainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void MainQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A task may call shutdown on the worker itself, which cannot join its own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MainQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopped and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked so that a task can post further tasks.
    task();
  }
}

MainQueue& main_queue() {
  static MainQueue queue;
  return queue;
}

}  // namespace lumaphore::input
