/*
 * Returns the logger registered under a name, or clones the default one under a lock, since
 * registering a name twice throws.
 */
#include "log.hpp"

#include <mutex>

namespace lumaphore::input {

std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::default_logger()->clone(name);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace lumaphore::input
