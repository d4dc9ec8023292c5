/*
 * Builds the Panic exception that panic() throws, attaching a stack trace as text while the
 * process-wide switch is on.
 */
#include "core/panic.hpp"

#include <atomic>

#include <boost/stacktrace.hpp>

namespace lumaphore::engine {

namespace {
std::atomic<bool> g_backtraces{false};

std::string capture_backtrace() {
  try {
    // Skip this helper and the constructor.
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace(2, 64));
  } catch (...) {
    // A failed capture leaves the text empty, so the panic itself is still thrown with its
    // message.
    return {};
  }
}
}  // namespace

Panic::Panic(std::string message) : std::runtime_error(std::move(message)) {
  if (g_backtraces.load(std::memory_order_relaxed)) backtrace_ = capture_backtrace();
}

void panic(std::string message) { throw Panic(std::move(message)); }

void enable_panic_backtraces() noexcept { g_backtraces.store(true); }
bool panic_backtraces_enabled() noexcept { return g_backtraces.load(); }

}  // namespace lumaphore::engine
