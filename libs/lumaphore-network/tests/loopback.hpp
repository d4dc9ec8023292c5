#pragma once

// Helpers for tests that talk over 127.0.0.1: a listener on a free port, and
// a bounded run of one coroutine on a fresh event loop.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace lumaphore::network::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline tcp::acceptor listen_loopback(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a;
}

inline std::string loopback_addr(const tcp::acceptor& a) {
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// Runs `task()` to completion on `io`; fails the test when it takes longer
// than `limit`.
template <class F>
auto run_bounded(asio::io_context& io, F task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using T = typename decltype(task())::value_type;
  auto wait = [&](auto& fut) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(10));
      if (io.stopped()) io.restart();
    }
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "test task did not finish in time";
      std::abort();
    }
  };
  if constexpr (std::is_void_v<T>) {
    auto fut = asio::co_spawn(io, task(), asio::use_future);
    wait(fut);
    fut.get();
  } else {
    // use_future needs a default-constructible result.
    auto wrapped = [&]() -> asio::awaitable<std::optional<T>> { co_return co_await task(); };
    auto fut = asio::co_spawn(io, wrapped(), asio::use_future);
    wait(fut);
    return std::move(*fut.get());
  }
}

}  // namespace lumaphore::network::test
