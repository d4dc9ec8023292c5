#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace lumaphore::identity::detail {

// A logger named by module path writing to the default logger's sinks. The
// failure paths that log are rare, so it is made per use; this also follows
// whatever sinks the process (or a test) installed last.
inline std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
  auto def = spdlog::default_logger();
  auto log = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
  log->set_level(def->level());
  return log;
}

}  // namespace lumaphore::identity::detail
