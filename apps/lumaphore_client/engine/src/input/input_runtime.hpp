#pragma once

// The input module's runtime: one thread ("lumaphore-input") that carries
// every event to its control session and runs the WebSocket sessions'
// workers. Posts to it run in post order, so events handed on in order reach
// their session in order. Nothing that blocks runs on it; engine calls wait
// for its answers from their own threads.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace lumaphore::engine::input {

// Made on first use; lives for the process.
boost::asio::io_context& input_runtime();

// `op` with its value made optional: the runtime's spawn needs a value type
// it can make empty.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Starts `op` on the input runtime now (posts are run in order) and returns
// its outcome to come.
template <class T>
std::future<T> spawn_on_input_runtime(boost::asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(input_runtime(), std::move(op), [promise](std::exception_ptr fault) {
      if (fault) {
        promise->set_exception(fault);
      } else {
        promise->set_value();
      }
    });
  } else {
    boost::asio::co_spawn(input_runtime(), optional_of(std::move(op)),
                          [promise](std::exception_ptr fault, std::optional<T> value) {
                            if (fault || !value) {
                              promise->set_exception(fault ? fault : std::make_exception_ptr(std::bad_optional_access()));
                            } else {
                              promise->set_value(std::move(*value));
                            }
                          });
  }
  return future;
}

// Runs `op` there and waits for it; never call on the input runtime's thread.
template <class T>
T run_on_input_runtime(boost::asio::awaitable<T> op) {
  return spawn_on_input_runtime(std::move(op)).get();
}

// The process quits: the input thread finishes what it is running now and
// leaves the runtime for good (what is queued after that never runs). True
// once it has left, false when `deadline` came first. Never call on the
// input runtime's thread.
bool end_input_runtime(std::chrono::steady_clock::time_point deadline);

// Whether the calling thread is the input runtime's.
bool on_input_runtime() noexcept;

}  // namespace lumaphore::engine::input
