#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace lumaphore::input {

// The named logger of one module, made from the default logger's sinks on first use.
std::shared_ptr<spdlog::logger> module_logger(const std::string& name);

}  // namespace lumaphore::input
