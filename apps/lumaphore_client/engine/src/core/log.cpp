#include "core/log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace lumaphore::engine::log {

namespace {

std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; }))
      return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(target or empty, level) for each valid entry of a filter text.
template <class F>
void for_each_entry(std::string_view directives, F&& f) {
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto entry = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(entry)) {
        f(std::string_view{}, *level);
      } else {
        f(entry, Level::trace);  // a bare target: everything of it
      }
      continue;
    }
    const auto target = trim(entry.substr(0, eq));
    const auto level = parse_level(trim(entry.substr(eq + 1)));
    if (target.empty() || !level) continue;
    f(target, *level);
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

// Writes the records the filter lets through, one line each, and flushes
// every line so that a crash loses nothing already logged.
class FilteredFileSink final : public spdlog::sinks::sink {
 public:
  FilteredFileSink(Filter filter, std::shared_ptr<spdlog::sinks::sink> file)
      : filter_(std::move(filter)), file_(std::move(file)) {}

  bool passes(std::string_view target, Level level) const { return filter_.enabled(target, level); }
  Level most_verbose() const { return filter_.most_verbose(); }

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!passes(target, from_spdlog(msg.level))) return;
    file_->log(msg);
    file_->flush();
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

 private:
  const Filter filter_;
  const std::shared_ptr<spdlog::sinks::sink> file_;
};

// The installed sink, set once by the set-up. Kept alive for the process
// (tests that reset park the old one here too), so readers never see a
// dangling pointer.
std::atomic<FilteredFileSink*> g_sink{nullptr};
std::mutex g_setup_mutex;
bool g_setup_done = false;
std::atomic<int> g_opens{0};
std::vector<std::shared_ptr<FilteredFileSink>>& retained_sinks() {
  static auto* sinks = new std::vector<std::shared_ptr<FilteredFileSink>>();
  return *sinks;
}

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter f;
  f.apply_override(directives);
  return f;
}

void Filter::apply_override(std::string_view directives) {
  for_each_entry(directives, [this](std::string_view target, Level level) {
    if (target.empty()) {
      default_ = level;
      entries_.clear();
      return;
    }
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == target; });
    if (it != entries_.end()) {
      it->second = level;
    } else {
      entries_.emplace_back(std::string(target), level);
    }
  });
}

bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::off) return false;
  Level threshold = default_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, entry_level] : entries_) {
    if (target.substr(0, name.size()) == name && (!matched || name.size() > best)) {
      threshold = entry_level;
      best = name.size();
      matched = true;
    }
  }
  return static_cast<int>(level) >= static_cast<int>(threshold);
}

Level Filter::most_verbose() const {
  Level lowest = default_;
  for (const auto& e : entries_)
    if (static_cast<int>(e.second) < static_cast<int>(lowest)) lowest = e.second;
  return lowest;
}

bool enabled(std::string_view target, Level level) {
  const auto* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->passes(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  auto* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || level == Level::off) return;
  try {
    sink->log(spdlog::details::log_msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                       spdlog::string_view_t(message.data(), message.size())));
  } catch (...) {
    // A failed write (disk full) loses the record, nothing else.
  }
}

std::optional<std::filesystem::path> default_log_path() {
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else if (auto home = home_folder()) {
    state = *home / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return state / "Lumaphore" / "client.log";
}

void init() {
  {
    std::lock_guard lock(g_setup_mutex);
    if (g_setup_done) return;
  }
  const char* directives = std::getenv(kFilterVariable);
  detail::init_with(default_log_path(), directives ? std::optional<std::string>(directives) : std::nullopt);
}

namespace detail {

bool rotate_if_large(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size <= kRotateAboveBytes) return false;
  auto older = file;
  older.replace_extension(".log.1");
  std::filesystem::rename(file, older, ec);
  return !ec;
}

void init_with(const std::optional<std::filesystem::path>& file, std::optional<std::string> override_spec) {
  std::lock_guard lock(g_setup_mutex);
  if (g_setup_done) return;
  g_setup_done = true;  // spent even when the set-up stops early
  if (!file) return;
  try {
    rotate_if_large(*file);
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) return;
    auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file->string(), false);
    g_opens.fetch_add(1);
    file_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
    auto filter = Filter::parse(kDefaultFilter);
    if (override_spec) filter.apply_override(*override_spec);
    auto sink = std::make_shared<FilteredFileSink>(std::move(filter), std::move(file_sink));
    retained_sinks().push_back(sink);

    // The libraries' named loggers made from now on write through the same
    // filter into the same file.
    auto def = std::make_shared<spdlog::logger>("lumaphore", sink);
    def->set_level(to_spdlog(sink->most_verbose()));
    spdlog::set_default_logger(std::move(def));

    g_sink.store(sink.get(), std::memory_order_release);
  } catch (...) {
    // Folder or file not creatable: no log, silently.
  }
}

int log_file_opens() { return g_opens.load(); }

void reset_for_tests() {
  std::lock_guard lock(g_setup_mutex);
  g_sink.store(nullptr, std::memory_order_release);
  g_setup_done = false;
}

}  // namespace detail

}  // namespace lumaphore::engine::log
