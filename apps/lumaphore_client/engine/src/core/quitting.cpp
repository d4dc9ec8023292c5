#include "core/quitting.hpp"

#include <atomic>

#include "lumaphore/identity/client.hpp"

namespace lumaphore::engine::quitting {

namespace {
// Sequentially consistent: a starter that raises its own count and then
// finds the flag down is seen by a quit that raises the flag and then reads
// the count (stack_preparations_running, live_session_threads).
std::atomic<bool> g_begun{false};
}  // namespace

bool begin() noexcept { return !g_begun.exchange(true); }

bool begun() noexcept { return g_begun.load(); }

namespace detail {

void reset_for_tests() noexcept {
  g_begun.store(false);
  ::lumaphore::identity::detail::resume_requests();
}

}  // namespace detail

}  // namespace lumaphore::engine::quitting
