/*
 * Runs queued jobs, oldest first, on detached threads that share one mutex, one queue and one
 * count of idle threads. Posting compares the queue's length with that count to choose between
 * waking a thread and starting another. A thread looks at the queue before it sleeps, so a job
 * that got no thread of its own is picked up without a notification.
 */
#include "bridge/wait_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace lumaphore::engine::bridge {

namespace {
namespace elog = lumaphore::engine::log;
constexpr std::string_view kWaitPoolLogTarget = "lumaphore_engine::bridge";

void start_named_thread(const char* name, std::function<void()> body) {
  std::thread t(std::move(body));
  ::pthread_setname_np(t.native_handle(), name);
  t.detach();
}
}  // namespace

WaitPool::WaitPool(const char* name, std::chrono::steady_clock::duration idle_life, ThreadStarter start)
    : name_(name), idle_life_(idle_life), start_(start ? std::move(start) : ThreadStarter(&start_named_thread)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kKeptThreads; ++i) start_thread();
}

void WaitPool::start_thread() {
  const bool kept = threads_ < kKeptThreads;
  // Started before the counts change: when start_ throws, threads_ and peak_ still hold the true
  // numbers.
  start_(name_, [this, kept] { run(kept); });
  ++threads_;
  peak_ = std::max(peak_, threads_);
}

bool WaitPool::post(Job job) noexcept {
  bool notify = true;
  try {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A woken thread stays counted in idle_ until it holds the lock again: with two idle threads,
    // three quick posts give 1, 2 and 3 jobs against 2, and only the third starts a thread.
    jobs_.push_back(std::move(job));
    // Every idle thread takes one job; a job beyond them needs a thread of its own.
    if (jobs_.size() > idle_) {
      notify = false;
      try {
        start_thread();
      } catch (const std::system_error& e) {
        elog::warn(kWaitPoolLogTarget, "no new {} thread for a waiting job ({}); it waits for a free one", name_,
                   e.what());
      }
    }
  } catch (...) {
    elog::error(kWaitPoolLogTarget, "a job for the {} threads could not be queued", name_);
    return false;
  }
  if (notify) work_.notify_one();
  return true;
}

void WaitPool::close() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void WaitPool::run(bool kept) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      // The timed wait checks the queue once more at its deadline, so a surplus thread ends only
      // when no job is there.
      const bool woken = kept ? (work_.wait(lock, [this] { return !jobs_.empty(); }), true)
                              : work_.wait_for(lock, idle_life_, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the thread waits again
    lock.lock();
  }
}

std::size_t WaitPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t WaitPool::peak_threads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace lumaphore::engine::bridge
