#pragma once

// The named loggers of this library ("lumaphore_network::<module>"). Each is
// created on first use with the default logger's sinks and level.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace lumaphore::network {

std::shared_ptr<spdlog::logger> module_logger(const std::string& name);

}  // namespace lumaphore::network
