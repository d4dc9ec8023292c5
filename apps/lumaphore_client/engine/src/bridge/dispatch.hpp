#pragma once

// The two dispatchers' machinery: the process-wide handler with its worker
// pool, asynchronous runtime and wait pools (made at the first dispatch), and
// the panic envelope. The C exports engine_dispatch_sync / engine_dispatch_async are
// defined in dispatch.cpp.

#include <cstdint>
#include <exception>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bridge/codec.hpp"
#include "bridge/call_order.hpp"
#include "bridge/wait_pool.hpp"

namespace lumaphore::engine::bridge {

// Runtime of asynchronous calls (multi-threaded; timers and sockets may use
// its context). Made on first use, lives for the process.
boost::asio::io_context& async_runtime();
// Worker pool of pool-mode calls (one thread per logical processor).
boost::asio::io_context& worker_pool();
// Where the calls that may wait for long and the ordered input calls run
// (call_order.hpp). A call either of them refuses is answered with a panic
// envelope.
WaitPools& wait_pools();
// Calls handed to the wait pools (waiting or ordered) and not yet answered:
// the quit waits for them.
int waiting_calls();

// Sizes the asynchronous runtime (tests: as on a machine with fewer
// processors). Only before the first dispatch; false after it.
bool size_async_runtime_for_tests(unsigned threads);
// The number of threads of the asynchronous runtime (made if needed).
unsigned async_runtime_threads();

// Text of a caught fault: the message (or a placeholder), then the backtrace
// recorded for it, if any.
std::string panic_text(std::exception_ptr fault);
// Action 3 with the text of the fault.
Writer panic_envelope(std::exception_ptr fault);

}  // namespace lumaphore::engine::bridge
