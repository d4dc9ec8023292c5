#pragma once

// The engine's logging facade. Every record has a level and a target, the
// module path of the code that writes it ("lumaphore_engine::video"):
//
//   #include "core/log.hpp"
//   namespace elog = lumaphore::engine::log;
//   elog::info("lumaphore_engine::video", "session {} started", generation);
//   elog::warn("lumaphore_engine::bridge", "envelope for port {} dropped", port);
//   if (elog::enabled("lumaphore_engine::video", elog::Level::debug)) { ...expensive... }
//
// Records are dropped until init() ran (init_app or the first video start);
// afterwards they go to the log file when the filter lets them through.
// Any thread may log. The network, identity and input libraries log through
// spdlog's named loggers; init() makes spdlog's default logger write through
// the same filter into the same file, so their loggers created after it do
// too.
//
// Filter: comma-separated entries, "level" (every target) or
// "target=level" (every target that begins with that text; the longest
// matching entry wins). Levels: trace, debug, info, warn, error, off. The
// default is kDefaultFilter; the environment variable LUMAPHORE_LOG adds
// entries to it, replacing those for the same target; a bare level in it
// sets that level for every target.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumaphore::engine::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 6 };

inline constexpr std::string_view kDefaultFilter = "warn,lumaphore=info,lumaphore_engine=info";
inline constexpr const char* kFilterVariable = "LUMAPHORE_LOG";
// A log file larger than this becomes the older copy when logging is set up.
inline constexpr std::uint64_t kRotateAboveBytes = 8ull * 1024 * 1024;
// Longest message of one record as written (a longer one is cut and says so).
inline constexpr std::size_t kMaxRecordBytes = 2048;

class Filter {
 public:
  // Unknown levels and empty entries are skipped.
  static Filter parse(std::string_view directives);
  // Adds `directives`'s entries, replacing those for the same target; a bare level
  // replaces every entry.
  void apply_override(std::string_view directives);
  bool enabled(std::string_view target, Level level) const;
  // The lowest level any target writes at (off when nothing is written).
  Level most_verbose() const;

 private:
  Level default_ = Level::error;
  std::vector<std::pair<std::string, Level>> entries_;
};

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log(Level::trace, target, format, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log(Level::debug, target, format, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log(Level::info, target, format, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log(Level::warn, target, format, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log(Level::error, target, format, std::forward<A>(args)...);
}

// The log file and the folders made for it are the user's alone (0600 and
// 0700); an existing file or folder of the log is narrowed to that.
//
// Sets logging up once per process; later and concurrent calls return once
// the one set-up finished. Every failure is silent: the engine then keeps
// running without a log.
void init();

// "$XDG_STATE_HOME/Lumaphore/client.log" (XDG_STATE_HOME when absolute,
// else "<home>/.local/state"); the home folder from HOME, else from the
// password database. Nothing when neither gives one.
std::optional<std::filesystem::path> default_log_path();

namespace detail {
// Renames a file larger than kRotateAboveBytes to "<name>.log.1", replacing
// an older copy. Returns whether it renamed.
bool rotate_if_large(const std::filesystem::path& file);
// The set-up with an explicit file and filter override (init() passes the
// default path and LUMAPHORE_LOG). Runs at most once until reset.
void init_with(const std::optional<std::filesystem::path>& file, std::optional<std::string> override_spec);
// A record's message as the file gets it: values of secret-looking names
// (tokens, passwords, credentials, bearer values) replaced, control
// characters escaped, at most kMaxRecordBytes (see printable_line).
std::string clean_record(std::string_view message);
// How many times a set-up opened a log file in this process.
int log_file_opens();
// Forgets the set-up (tests only): records are dropped again, the next
// init runs again.
void reset_for_tests();
}  // namespace detail

}  // namespace lumaphore::engine::log
