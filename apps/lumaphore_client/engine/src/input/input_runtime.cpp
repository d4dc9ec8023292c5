#include "input/input_runtime.hpp"

#include <pthread.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace lumaphore::engine::input {

namespace {

thread_local bool is_input_thread = false;

struct InputRuntime {
  InputRuntime() : guard(ctx.get_executor()) {
    std::thread t([this] {
      is_input_thread = true;
      ctx.run();
    });
    ::pthread_setname_np(t.native_handle(), "lumaphore-input");
    t.detach();
  }
  boost::asio::io_context ctx{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

}  // namespace

boost::asio::io_context& input_runtime() {
  static auto* runtime = new InputRuntime();  // lives for the process
  return runtime->ctx;
}

bool on_input_runtime() noexcept { return is_input_thread; }

}  // namespace lumaphore::engine::input
