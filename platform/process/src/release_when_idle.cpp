/*
 * Counts overlapping busy spells and runs a callback when the count falls back to zero.
 */
#include <functional>
#include <mutex>

#include "lumaphore/platform/process/allocator.hpp"

namespace lumaphore::platform::process {

void ReleaseWhenIdle::begin() {
  std::lock_guard lock(mutex_);
  ++busy_;
}

void ReleaseWhenIdle::end(const std::function<void()>& release) {
  std::lock_guard lock(mutex_);
  // Runs with mutex_ held, so a begin() on another thread waits until release returns.
  if (--busy_ == 0 && release) release();
}

int ReleaseWhenIdle::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

}  // namespace lumaphore::platform::process
