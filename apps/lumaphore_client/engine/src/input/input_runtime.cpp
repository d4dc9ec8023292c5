#include "input/input_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace lumaphore::engine::input {

namespace {

thread_local bool is_input_thread = false;

struct InputRuntime {
  InputRuntime() : guard(std::in_place, ctx.get_executor()) {
    thread = std::thread([this] {
      is_input_thread = true;
      ctx.run();
      std::lock_guard lock(mutex);
      ran_out = true;
      ended.notify_all();
    });
    ::pthread_setname_np(thread.native_handle(), "lumaphore-input");
  }
  boost::asio::io_context ctx{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  // Joined once it has left the context (the quit), so that it has fully
  // exited before the process does; never destroyed.
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended;
  bool ran_out = false;  // the thread has left the context for good
};

InputRuntime& input_runtime_state() {
  static auto* runtime = new InputRuntime();  // lives for the process
  return *runtime;
}

}  // namespace

boost::asio::io_context& input_runtime() { return input_runtime_state().ctx; }

bool end_input_runtime(std::chrono::steady_clock::time_point deadline) {
  auto& r = input_runtime_state();
  r.guard.reset();
  r.ctx.stop();
  std::unique_lock lock(r.mutex);
  if (!r.ended.wait_until(lock, deadline, [&r] { return r.ran_out; })) return false;
  // It has only its own exit left (it no longer holds the lock, which also
  // keeps a second quit from joining it again).
  if (r.thread.joinable()) r.thread.join();
  return true;
}

bool on_input_runtime() noexcept { return is_input_thread; }

}  // namespace lumaphore::engine::input
