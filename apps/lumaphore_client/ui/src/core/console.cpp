/*
 * Writes each line to a replaceable sink, or to stderr when none is set, with one mutex guarding
 * both the writing and the swap.
 */
#include "lumaphore/app/core/console.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace lumaphore::app {

namespace {
std::mutex g_mutex;
std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}
}  // namespace

void console_log(std::string_view line) {
  // Held while the sink runs, so a sink must not call console_log itself.
  std::lock_guard lock(g_mutex);
  if (sink()) {
    sink()(std::string(line));
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

std::function<void(const std::string&)> set_console_sink(std::function<void(const std::string&)> s) {
  std::lock_guard lock(g_mutex);
  return std::exchange(sink(), std::move(s));
}

}  // namespace lumaphore::app
