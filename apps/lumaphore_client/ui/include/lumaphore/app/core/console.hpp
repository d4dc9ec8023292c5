#pragma once

// The user interface's diagnostic lines go to the console (standard error),
// never to the engine's log file. Tests may catch them.

#include <functional>
#include <string>
#include <string_view>

namespace lumaphore::app {

void console_log(std::string_view line);
// Replaces where lines go (empty: back to standard error); returns the previous sink.
std::function<void(const std::string&)> set_console_sink(std::function<void(const std::string&)> sink);

}  // namespace lumaphore::app
