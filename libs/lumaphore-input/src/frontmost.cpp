/*
 * Works out which app owns the front window and whether that app passes keystrokes on to another
 * computer. The path runs from the window list to a process id, from there to the executable path
 * and the bundle's Info.plist, and ends in a lookup of the bundle id in a fixed table. One
 * mutex-guarded cache keeps the last answer for a short time and the bundle ids by process,
 * because the full path reads files.
 */
#include "lumaphore/input/frontmost.hpp"

#include <array>
#include <map>
#include <mutex>

#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/host_platform.hpp"
#include "lumaphore/input/text.hpp"
#include "plist_file.hpp"

namespace lumaphore::input {
namespace {

struct ForwardingApp {
  std::string_view bundle_id;
  bool windows_guest;
};
constexpr std::array<ForwardingApp, 9> kForwardingApps = {{
    {"tv.parsec.www", true},  // Parsec remote-desktop client
    {"com.utmapp.UTM", false},
    {"com.vmware.fusion", true},
    {"com.philandro.anydesk", false},
    {"com.microsoft.rdc.macos", true},
    {"com.p5sys.jump.mac.viewer", false},
    {"com.teamviewer.TeamViewer", false},
    {"com.parallels.desktop.console", true},
    {"org.virtualbox.app.VirtualBoxVM", true},
}};

constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";

struct Cache {
  std::mutex mu;
  std::optional<Clock::TimePoint> last_lookup;
  std::optional<std::string> last_result;
  std::map<std::int32_t, std::optional<std::string>> by_pid;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: injectors may run until exit
  return *c;
}

// Takes the first window at layer 0, where macOS puts ordinary app windows, that belongs to
// another process. The result therefore depends on the order of the list.
std::optional<std::int32_t> frontmost_pid() {
  const std::int32_t self = host_process().self_pid();
  for (const auto& w : host_windows().on_screen_windows()) {
    if (!w.layer || *w.layer != 0 || !w.owner_pid) continue;
    if (*w.owner_pid == self) continue;
    // Range check first, since the cast below could otherwise turn a too large id into that of
    // some other process.
    if (*w.owner_pid < INT32_MIN || *w.owner_pid > INT32_MAX) continue;
    return static_cast<std::int32_t>(*w.owner_pid);
  }
  return std::nullopt;
}

const ForwardingApp* find_app(std::string_view id) {
  for (const auto& a : kForwardingApps) {
    if (a.bundle_id == id) return &a;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> bundle_id_for_executable(std::string_view path) {
  if (!utf8_to_scalars_strict(path)) return std::nullopt;
  // The last marker wins, so a helper app nested inside another app gives the inner bundle. For
  // /Applications/UTM.app/Contents/MacOS/UTM, at is 17 and substr(0, 21) is /Applications/UTM.app.
  const auto at = path.rfind(kBundleMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string plist_path = std::string(path.substr(0, at + 4)) + "/Contents/Info.plist";
  FileRead file = read_file_bounded(plist_path, kMaxInfoPlistBytes);
  if (file.error) return std::nullopt;
  PlistPtr root = parse_plist(file.bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t id = plist_dict_get_item(root.get(), "CFBundleIdentifier");
  if (!id || plist_get_node_type(id) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(id, &value);
  if (!value) return std::nullopt;
  // libplist allocates value for the caller, so it is copied and freed here, while id stays owned
  // by root.
  std::string out(value);
  free(value);
  return out;
}

std::optional<std::string> frontmost_bundle_id() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  const auto now = input_clock().now();
  if (c.last_lookup && now - *c.last_lookup < kFrontmostReuse) return c.last_result;
  std::optional<std::string> result;
  if (auto pid = frontmost_pid()) {
    auto it = c.by_pid.find(*pid);
    if (it != c.by_pid.end()) {
      result = it->second;
    } else {
      auto path = host_process().executable_path(*pid);
      if (path) result = bundle_id_for_executable(*path);
      // A failed lookup is stored as well, so a process without a bundle id is not read again;
      // entries stay until reset_frontmost_cache.
      c.by_pid.emplace(*pid, result);
    }
  }
  c.last_lookup = now;
  c.last_result = result;
  return result;
}

bool is_key_forwarding_app(std::string_view bundle_id) { return find_app(bundle_id) != nullptr; }

bool is_windows_guest_app(std::string_view bundle_id) {
  auto* a = find_app(bundle_id);
  return a && a->windows_guest;
}

bool keys_go_to_another_computer() {
  auto id = frontmost_bundle_id();
  return id && is_key_forwarding_app(*id);
}

bool windows_guest_in_front() {
  auto id = frontmost_bundle_id();
  return id && is_windows_guest_app(*id);
}

void reset_frontmost_cache() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.last_lookup.reset();
  c.last_result.reset();
  c.by_pid.clear();
}

}  // namespace lumaphore::input
