/*
 * Returns the registered logger of a name, creating it from the default logger's sinks and level;
 * one lock spans lookup and registration, preventing double registration.
 */
#include "lumaphore/network/log.hpp"

#include <mutex>

namespace lumaphore::network {

std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard g(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto def = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
  logger->set_level(def->level());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace lumaphore::network
