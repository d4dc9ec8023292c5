/*
 * Finds the user's settings folder, reads and writes the small files in it, and works out the
 * coordinator and media addresses. File paths come from appSettingsFile; when no folder can be
 * determined, reads give nothing or the default and writes return silently. The writers here
 * create the folder first and report errors on the console. The coordinator address is the one set
 * during the run, else the built-in one.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lumaphore/app/core/app_settings_file.hpp"
#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/coordinator_config.hpp"
#include "lumaphore/app/core/host_addrs.hpp"
#include "lumaphore/base/text.hpp"

#ifndef LUMAPHORE_COORDINATOR_URL
#define LUMAPHORE_COORDINATOR_URL "https://coordinator.lumaphore.net"
#endif

namespace lumaphore::app {

namespace fs = std::filesystem;

std::optional<fs::path> settingsFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path counts; a relative or empty value falls through to HOME, where /home/u
  // gives /home/u/.config/Lumaphore.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "Lumaphore";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / ".config" / "Lumaphore";
  return std::nullopt;
}

std::optional<fs::path> appSettingsFile(const std::string& name) {
  auto folder = settingsFolder();
  if (!folder) return std::nullopt;
  return *folder / name;
}

std::optional<std::string> readSettingsFile(const std::string& name) {
  const auto file = appSettingsFile(name);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty file gives an empty string, which callers can tell from the nullopt of a missing one.
  return content.str();
}

bool readConnectionStatsOn() {
  const auto file = appSettingsFile(kConnectionStatsOnFile);
  std::error_code ec;
  // The file's existence is the setting; its content is not read.
  return file && fs::exists(*file, ec);
}

void writeConnectionStatsOn(bool shown) {
  const auto file = appSettingsFile(kConnectionStatsOnFile);
  if (!file) return;
  std::error_code ec;
  if (shown) {
    fs::create_directories(file->parent_path(), ec);
    if (!ec) {
      std::ofstream out(*file, std::ios::binary | std::ios::app);
      if (!out) ec = std::make_error_code(std::errc::io_error);
    }
  } else {
    fs::remove(*file, ec);
  }
  if (ec) console_log("stats toggle not saved: " + ec.message());
}

namespace {

std::optional<double> parse_fraction(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  // from_chars does not accept a leading plus, so it is removed first.
  if (text.front() == '+') text.remove_prefix(1);  // a leading "+" is a number too
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number, so "0.5x" fails. Infinity and NaN do parse and are refused
  // here, since clamp would let NaN through.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  // Numbers out of range are pulled in, not refused: "1.7" becomes 1.0.
  return std::clamp(v, 0.0, 1.0);
}

std::string shortest(double v) {
  char buf[64];
  // to_chars ignores the locale, so the decimal mark is a point and cannot be confused with the
  // comma between the two numbers.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  // Whole numbers get a fraction: 1 is written as "1.0", while 0.25 stays "0.25".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

MenuButtonPosition parseMenuButtonPosition(const std::string& content) {
  const auto comma = content.find(',');
  // Exactly one comma is required: "0.2,0.9" gives x 0.2 and y 0.9, while "1" and "1,2,3" give the
  // default position.
  if (comma == std::string::npos || content.find(',', comma + 1) != std::string::npos) return {};
  const auto x = parse_fraction(std::string_view(content).substr(0, comma));
  const auto y = parse_fraction(std::string_view(content).substr(comma + 1));
  // One bad half discards both, so "0.3,x" does not keep the 0.3.
  if (!x || !y) return {};
  return {*x, *y};
}

MenuButtonPosition readMenuButtonPosition() {
  const auto content = readSettingsFile(kViewerMenuButtonFile);
  return content ? parseMenuButtonPosition(*content) : MenuButtonPosition{};
}

std::string formatMenuButtonPosition(MenuButtonPosition position) {
  return shortest(position.x) + "," + shortest(position.y);
}

void writeMenuButtonPosition(MenuButtonPosition position) {
  const auto file = appSettingsFile(kViewerMenuButtonFile);
  if (!file) return;
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (!ec) {
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out << formatMenuButtonPosition(position);
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) console_log("menu button position not saved: " + ec.message());
}

std::string normaliseCoordinatorUrl(std::string_view url) {
  std::string out(trim_unicode_space(url));
  // Removes a single slash: "host/" becomes "host", but "host//" becomes "host/".
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

namespace {
std::optional<std::string>& chosenCoordinatorUrl() {
  static std::optional<std::string> url;
  return url;
}
}  // namespace

std::string builtInCoordinatorUrl() { return normaliseCoordinatorUrl(LUMAPHORE_COORDINATOR_URL); }

std::string coordinatorUrl() {
  const auto& chosen = chosenCoordinatorUrl();
  // The chosen address is stored as given and normalised on each read; setting nullopt returns to
  // the built-in one.
  return chosen ? normaliseCoordinatorUrl(*chosen) : builtInCoordinatorUrl();
}

void setCoordinatorUrl(std::optional<std::string> url) { chosenCoordinatorUrl() = std::move(url); }

std::string mediaAddrFromControl(std::string_view controlAddr) {
  // Cuts at the first colon and appends the media port: "host:9000" gives "host:9848". Without a
  // colon find returns npos and the whole text is kept, so "host" gives the same.
  return std::string(controlAddr.substr(0, controlAddr.find(':'))) + ":9848";
}

}  // namespace lumaphore::app
