#include "core/log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "lumaphore/base/text.hpp"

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
    // Records carry outside text (a coordinator's error reply, a peer's
    // message): each is made one bounded line without secrets first.
    const std::string clean = detail::clean_record(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg written = msg;
    written.payload = spdlog::string_view_t(clean.data(), clean.size());
    file_->log(written);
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

namespace fs = std::filesystem;

// The log names the user's hosts, devices and sessions: only its owner reads it.
constexpr fs::perms kLogFolderPerms = fs::perms::owner_all;
constexpr fs::perms kLogFilePerms = fs::perms::owner_read | fs::perms::owner_write;

// Takes away every permission of `path` beyond `allowed` (an existing file or
// folder of the log made or left more open, e.g. by an older version).
void narrow_to(const fs::path& path, fs::perms allowed) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(status) || !fs::exists(status)) return;
  if ((status.permissions() & ~allowed) != fs::perms::none) {
    fs::permissions(path, status.permissions() & allowed, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  }
}

// Creates the folder and its missing parents, each owner-only (before
// anything goes in), and makes the log's own folder owner-only if it was
// not. Folders above it that were already there are left as they are.
bool make_private_folders(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> missing;
  for (auto p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && !fs::is_directory(*it)) return false;
    fs::permissions(*it, kLogFolderPerms, fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(folder, ec)) return false;
  narrow_to(folder, kLogFolderPerms);
  return true;
}

// Creates the log file owner-only (before anything is written to it), or
// narrows the one that is there.
bool make_private_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    std::ofstream created(file, std::ios::app);
    if (!created) return false;
    created.close();
    fs::permissions(file, kLogFilePerms, fs::perm_options::replace, ec);
    return !ec;
  }
  narrow_to(file, kLogFilePerms);
  return true;
}

// Secret-looking names: a value after one of these (":", "=" or a blank
// between) is not written.
constexpr std::string_view kSecretWords[] = {"token",    "secret", "password", "passwd",        "verifier",
                                             "credential", "authorization", "cookie", "session_key", "sessionkey",
                                             "private_key", "privatekey", "ice-pwd", "ice_pwd"};
constexpr std::string_view kRedacted = "[redacted]";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool names_a_secret(std::string_view name) {
  const std::string lowered = ascii_lowered(name);
  for (auto word : kSecretWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// Replaces the values of secret-looking names ("access_token": "...",
// refresh_token=..., Authorization: Bearer ...) and any bearer credential.
std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_name_char(text[end])) ++end;
    const std::string_view name = text.substr(i, end - i);
    out.append(name);
    i = end;
    const bool bearer = ascii_lowered(name) == "bearer";
    if (!bearer && !names_a_secret(name)) continue;
    // The separator: an optional closing quote, blanks, then ':' or '='
    // (a bearer credential follows its word after a blank).
    std::size_t j = i;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (!bearer) {
      if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
      ++j;
      while (j < text.size() && text[j] == ' ') ++j;
    } else if (j == i) {
      continue;
    }
    // The value: quoted, or up to the next delimiter.
    std::size_t value_end = j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      const char quote = text[j];
      value_end = j + 1;
      while (value_end < text.size() && text[value_end] != quote) value_end += text[value_end] == '\\' ? 2 : 1;
      value_end = std::min(value_end + 1, text.size());
    } else {
      // "Authorization: Bearer x": the scheme word stays, its credential goes.
      if (!bearer && ascii_lowered(text.substr(j, 7)) == "bearer ") {
        out.append(text.substr(i, j - i));
        i = j;
        continue;
      }
      while (value_end < text.size() && std::string_view(" ,;&}]\n\r\t").find(text[value_end]) == std::string_view::npos) {
        ++value_end;
      }
    }
    if (value_end == j) continue;
    out.append(text.substr(i, j - i));
    out.append(kRedacted);
    i = value_end;
  }
  return out;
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
    if (!make_private_folders(file->parent_path())) return;
    if (!make_private_file(*file)) return;
    auto older = *file;
    older.replace_extension(".log.1");
    narrow_to(older, kLogFilePerms);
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

std::string clean_record(std::string_view message) {
  return printable_line(redact_secrets(message), kMaxRecordBytes);
}

int log_file_opens() { return g_opens.load(); }

void reset_for_tests() {
  std::lock_guard lock(g_setup_mutex);
  g_sink.store(nullptr, std::memory_order_release);
  g_setup_done = false;
}

}  // namespace detail

}  // namespace lumaphore::engine::log
