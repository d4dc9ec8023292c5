/*
 * Runs engine functions for the C boundary and turns each outcome into an envelope: an action byte
 * and its payload. A function id picks a row from one of two tables built at compile time. The row
 * decodes the arguments on the calling thread, then either runs the function there and returns the
 * envelope, or queues it so that the envelope is posted to a port. Queued calls go to a short-call
 * runtime, a worker pool, a pool for long waits or an ordered queue. Exceptions are caught before
 * the boundary and reported as panic envelopes where one can be built.
 */
#include "bridge/dispatch.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "bridge/api.hpp"
#include "bridge/arguments.hpp"
#include "bridge/call_order.hpp"
#include "bridge/post.hpp"
#include "bridge/wait_pool.hpp"
#include "core/panic.hpp"

namespace lumaphore::engine::bridge {

namespace {

// An io_context run by named threads; never stopped.
class ThreadRuntime {
 public:
  ThreadRuntime(const char* name, unsigned threads) : guard_(ctx_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread t([this] { ctx_.run(); });
      ::pthread_setname_np(t.native_handle(), name);  // at most 15 bytes
      // Nothing joins these threads, so the object must outlive them.
      t.detach();
    }
  }
  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  // Declared after ctx_, whose executor it needs. It counts as outstanding work, so run() blocks
  // instead of returning when no job is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

// The size of the asynchronous runtime: set before the first dispatch
// (tests), or 0 for one thread per logical processor, at least two.
std::atomic<unsigned> g_runtime_threads{0};
std::atomic<bool> g_handler_made{false};

unsigned runtime_threads() {
  const unsigned asked = g_runtime_threads.load();
  return asked != 0 ? asked : std::max(2u, std::thread::hardware_concurrency());
}

struct BridgeHandler {
  // Must stay ahead of `runtime`, which takes its thread count from here.
  unsigned runtime_size = [] {
    g_handler_made.store(true);
    return runtime_threads();
  }();
  ThreadRuntime pool{"lumaphore-pool", std::max(1u, std::thread::hardware_concurrency())};
  // Short asynchronous calls; nothing that waits for long runs here.
  ThreadRuntime runtime{"lumaphore-async", runtime_size};
  // Calls that may wait for long, and the ordered input calls.
  WaitPools waits;
};

// BRIDGE_HANDLER: made at the first dispatch (concurrent first calls wait
// for it), lives for the process.
BridgeHandler& bridge_handler() {
  // Never deleted, so the detached threads keep a valid io_context even during static destruction
  // at exit.
  static BridgeHandler* handler = new BridgeHandler();
  return *handler;
}

// An id that is out of range or belongs to the other dispatcher ends the process instead of being
// answered.
[[noreturn]] void unreachable_row(std::int32_t id) noexcept {
  std::fprintf(stderr, "internal error: entered unreachable code (function id %d has no row in this dispatcher)\n",
               static_cast<int>(id));
  std::fflush(stderr);
  std::abort();
}

// ---- results to envelopes ----
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

Writer success_with_nothing() { return Writer(boundary::Action::Success); }

template <class T>
Writer success_with(const T& value) {
  Writer w(boundary::Action::Success);
  encode(w, value);
  return w;
}

template <class E>
Writer error_with(const E& error) {
  Writer w(boundary::Action::Error);
  encode(w, error);
  return w;
}

// Only a Result can yield an Error envelope; any other return type is encoded as success. A Result
// with a void value gives the action byte alone.
template <class Outcome>
Writer transform_result(Outcome&& outcome) {
  using O = std::remove_cvref_t<Outcome>;
  if constexpr (IsResult<O>::value) {
    if (!outcome.ok()) return error_with(outcome.error());
    if constexpr (std::is_void_v<typename O::value_type>) {
      return success_with_nothing();
    } else {
      return success_with(outcome.value());
    }
  } else {
    return success_with(outcome);
  }
}

// Runs the function with the decoded arguments and builds the envelope.
template <auto Fn, class Args>
Writer run(Args& args) {
  using R = decltype(std::apply(Fn, std::move(args)));
  // A void call has no value to pass to transform_result(), so it needs its own branch. The
  // arguments are moved into the function, so `args` serves for one run only.
  if constexpr (std::is_void_v<R>) {
    std::apply(Fn, std::move(args));
    return success_with_nothing();
  } else {
    return transform_result(std::apply(Fn, std::move(args)));
  }
}

// Takes over the argument buffer, decodes, checks the data length and
// releases the buffer (also when decoding fails).
template <auto Fn>
auto decode_arguments(std::uint8_t* ptr, std::int32_t buffer_len, std::int32_t data_len) {
  // A null address owns nothing, whatever length came with it.
  OwnedBuffer args = ptr != nullptr && buffer_len > 0 ? OwnedBuffer(ptr, static_cast<std::size_t>(buffer_len))
                                                      : OwnedBuffer();
  // A negative data length becomes SIZE_MAX, which no read position in an int32-sized buffer can
  // reach. `args` is destroyed on return, so decoded values must own their bytes, as the string
  // and byte vector decoders ensure by copying.
  return decode_arguments_of<Fn>(args.data(), args.size(),
                                 data_len >= 0 ? static_cast<std::size_t>(data_len) : SIZE_MAX);
}

using SyncStep = LumaphoreBuffer (*)(std::uint8_t*, std::int32_t, std::int32_t);
using AsyncStep = void (*)(std::int64_t, std::uint8_t*, std::int32_t, std::int32_t);

// A fault from decoding or from the function becomes a panic envelope; when even that cannot be
// built, the answer is an empty buffer without an action byte.
template <auto Fn>
LumaphoreBuffer sync_step(std::uint8_t* ptr, std::int32_t buffer_len, std::int32_t data_len) noexcept {
  Writer envelope;
  try {
    auto args = decode_arguments<Fn>(ptr, buffer_len, data_len);
    envelope = run<Fn>(args);
  } catch (...) {
    try {
      envelope = panic_envelope(std::current_exception());
    } catch (...) {
      return LumaphoreBuffer{empty_buffer_address(), 0};
    }
  }
  try {
    return envelope.release().hand_over();
  } catch (...) {
    return LumaphoreBuffer{empty_buffer_address(), 0};
  }
}

// Callers are noexcept and have no other way to answer, so a failure while building or posting the
// envelope stops here.
void post_panic(std::int64_t port, std::exception_ptr fault) noexcept {
  try {
    post_envelope(port, panic_envelope(fault));
  } catch (...) {
  }
}

// Calls of the wait pools posted and not yet answered (the quit waits for them).
std::atomic<int> g_waiting_calls{0};

// `job`, counted in g_waiting_calls from now until it has answered.
template <class Job>
auto counted(Job job) {
  // Every copy counts once (the pool's job type is copyable).
  struct Count {
    Count() noexcept { g_waiting_calls.fetch_add(1); }
    // Declaring this leaves Count without a move constructor, so moving a job copies its count: 1
    // becomes 2, then 1 again when the source is destroyed. The call's share reaches 0 once its
    // last copy is gone, whether the job ran or was refused.
    Count(const Count&) noexcept { g_waiting_calls.fetch_add(1); }
    Count& operator=(const Count&) = delete;
    ~Count() { g_waiting_calls.fetch_sub(1); }
  };
  return [job = std::move(job), count = Count()]() mutable noexcept { job(); };
}

// The answer of a call that no thread will run.
void post_not_run(std::int64_t port) noexcept {
  try {
    post_panic(port, std::make_exception_ptr(std::runtime_error("the engine could not queue the call")));
  } catch (...) {
  }
}

// Where an asynchronous call runs.
enum class Home { runtime, pool, waits, ordered };

// Decoding comes before queuing, so the argument buffer is already released when the job runs, and
// a decoding fault is posted without queuing anything. The job catches its own exceptions because
// one leaving a noexcept lambda would end the process.
template <auto Fn>
void async_step(Home home, std::int64_t port, std::uint8_t* ptr, std::int32_t buffer_len,
                std::int32_t data_len) noexcept {
  try {
    auto args = decode_arguments<Fn>(ptr, buffer_len, data_len);
    auto job = [port, args = std::move(args)]() mutable noexcept {
      try {
        post_envelope(port, run<Fn>(args));
      } catch (...) {
        post_panic(port, std::current_exception());
      }
    };
    auto& handler = bridge_handler();
    // Only the wait pools report a refusal through this flag; an exception from posting to an
    // io_context reaches the catch below.
    bool queued = true;
    switch (home) {
      case Home::runtime: boost::asio::post(handler.runtime.context(), std::move(job)); break;
      case Home::pool: boost::asio::post(handler.pool.context(), std::move(job)); break;
      case Home::waits: queued = handler.waits.post_long(counted(std::move(job))); break;
      case Home::ordered: queued = handler.waits.post_ordered(counted(std::move(job))); break;
    }
    if (!queued) post_not_run(port);
  } catch (...) {
    post_panic(port, std::current_exception());
  }
}

template <auto Fn, std::int32_t Id>
void runtime_step(std::int64_t port, std::uint8_t* ptr, std::int32_t buffer_len, std::int32_t data_len) noexcept {
  // Dispatch order is tested first, so an id listed in both functions would run in the ordered
  // queue.
  const Home home = keeps_dispatch_order(Id) ? Home::ordered : may_wait_long(Id) ? Home::waits : Home::runtime;
  async_step<Fn>(home, port, ptr, buffer_len, data_len);
}
template <auto Fn>
void pool_step(std::int64_t port, std::uint8_t* ptr, std::int32_t buffer_len, std::int32_t data_len) noexcept {
  async_step<Fn>(Home::pool, port, ptr, buffer_len, data_len);
}

template <boundary::CallMode Mode, auto Fn>
constexpr SyncStep sync_row() {
  // The branch not taken is discarded, so sync_step is instantiated only for SYNC functions; the
  // others get a null row, which the dispatcher rejects.
  if constexpr (Mode == boundary::CallMode::SYNC) {
    return &sync_step<Fn>;
  } else {
    return nullptr;
  }
}
template <boundary::CallMode Mode, auto Fn, std::int32_t Id>
constexpr AsyncStep async_row() {
  if constexpr (Mode == boundary::CallMode::ASYNC) {
    return &runtime_step<Fn, Id>;
  } else if constexpr (Mode == boundary::CallMode::POOL) {
    return &pool_step<Fn>;
  } else {
    return nullptr;
  }
}

// Ids index the tables directly, hence one slot more than the highest id: a highest id of 5 would
// need rows 0 to 5. Ids without a function keep a null row.
constexpr std::size_t kRows = boundary::kMaxFunctionId + 1;

#define LUMAPHORE_SYNC_ROW_(id_, name_, mode_, args_, result_, error_, names_) \
  rows[id_] = sync_row<boundary::CallMode::mode_, &api::name_>();
#define LUMAPHORE_ASYNC_ROW_(id_, name_, mode_, args_, result_, error_, names_) \
  rows[id_] = async_row<boundary::CallMode::mode_, &api::name_, id_>();

constexpr std::array<SyncStep, kRows> kSyncRows = [] {
  std::array<SyncStep, kRows> rows{};
  LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_SYNC_ROW_)
  return rows;
}();
constexpr std::array<AsyncStep, kRows> kAsyncRows = [] {
  std::array<AsyncStep, kRows> rows{};
  LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_ASYNC_ROW_)
  return rows;
}();
#undef LUMAPHORE_SYNC_ROW_
#undef LUMAPHORE_ASYNC_ROW_

constexpr std::size_t count_mode(boundary::CallMode mode) {
  std::size_t n = 0;
  for (const auto& f : boundary::kFunctions) n += f.mode == mode;
  return n;
}
static_assert(count_mode(boundary::CallMode::SYNC) == 21);
// Checks only the sum of both kinds: a function moved from ASYNC to POOL passes, while one moved
// from SYNC to either fails both assertions.
static_assert(count_mode(boundary::CallMode::ASYNC) + count_mode(boundary::CallMode::POOL) == 33);

}  // namespace

boost::asio::io_context& async_runtime() { return bridge_handler().runtime.context(); }
boost::asio::io_context& worker_pool() { return bridge_handler().pool.context(); }
WaitPools& wait_pools() { return bridge_handler().waits; }
int waiting_calls() { return g_waiting_calls.load(); }

bool size_async_runtime_for_tests(unsigned threads) {
  // Once the handler is being made, its thread count is settled and a later size would have no
  // effect.
  if (g_handler_made.load()) return false;
  g_runtime_threads.store(threads);
  return true;
}
unsigned async_runtime_threads() { return bridge_handler().runtime_size; }

// `fault` must hold an exception, as rethrowing a null pointer is undefined. A Panic is caught
// first so that its backtrace, if there is one, follows the message on a new line.
std::string panic_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Panic& p) {
    std::string text = p.what();
    if (!p.backtrace().empty()) {
      text += '\n';
      text += p.backtrace();
    }
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "engine fault without a message";
  }
}

Writer panic_envelope(std::exception_ptr fault) {
  Writer w(boundary::Action::Panic);
  encode(w, panic_text(fault));
  return w;
}

}  // namespace lumaphore::engine::bridge

using namespace lumaphore::engine::bridge;

extern "C" {

LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_dispatch_sync(int32_t func_id, uint8_t* ptr, int32_t buffer_len,
                                                             int32_t data_len) noexcept {
  (void)bridge_handler();
  // The range test comes before the lookup, so a negative or too large id never indexes the table
  // and ends like a null row.
  const SyncStep step = func_id >= 0 && static_cast<std::size_t>(func_id) < kRows ? kSyncRows[func_id] : nullptr;
  if (step == nullptr) unreachable_row(func_id);
  return step(ptr, buffer_len, data_len);
}

LUMAPHORE_ENGINE_EXPORT void engine_dispatch_async(int32_t func_id, int64_t port, uint8_t* ptr, int32_t buffer_len,
                                                   int32_t data_len) noexcept {
  (void)bridge_handler();
  // SYNC ids have a null row here. The step takes over the argument buffer, and its answer goes to
  // `port`, not to the caller.
  const AsyncStep step = func_id >= 0 && static_cast<std::size_t>(func_id) < kRows ? kAsyncRows[func_id] : nullptr;
  if (step == nullptr) unreachable_row(func_id);
  step(port, ptr, buffer_len, data_len);
}

}  // extern "C"
