/*
 * Lets input code run without a real desktop: the fakes are installed as the host platform, tests
 * arrange windows and processes on them, and posted events are read back as short strings. The
 * platform and the clock are process-wide and point into the fixture, so SetUp installs them and
 * TearDown must take them away again. A derived fixture has to call both base methods, its own
 * SetUp work coming after the base's.
 */
#pragma once

// A host with fake event, window and process services and a manual clock,
// with all injection state reset around each test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumaphore/input/clock.hpp"
#include "lumaphore/input/frontmost.hpp"
#include "lumaphore/input/host_platform.hpp"
#include "lumaphore/input/inject.hpp"
#include "lumaphore/input/mouse.hpp"
#include "lumaphore/input/text.hpp"
#include "lumaphore/platform/events/fake.hpp"
#include "lumaphore/platform/process/fake.hpp"
#include "lumaphore/platform/windows/fake.hpp"

namespace lumaphore::input::testing {

namespace ev = platform::events;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kInjectPidVariable);
    // Installed before reset_all, so the resets already run against the fakes and the manual
    // clock.
    set_host_platform({&events_, &windows_, &process_});
    set_input_clock(&clock_);
    reset_all();
    process_.set_self_pid(100);
    windows_.set_main_display(1);
    windows_.set_display(1, {0, 0, 1000, 500});
  }
  void TearDown() override {
    for (auto& d : app_dirs_) std::filesystem::remove_all(d);
    // Reset while the fakes are still installed, then detach them; otherwise the process-wide
    // pointers would outlive the members they point to.
    reset_all();
    set_host_platform({});
    set_input_clock(nullptr);
    unsetenv(kInjectPidVariable);
  }
  static void reset_all() {
    reset_injection_state();
    reset_frontmost_cache();
    reset_pointer_state_fully();
    set_pointer_display(std::nullopt);
  }

  // An application bundle on disk with this identifier; returns its executable's path.
  std::string make_app(const std::string& bundle_id) {
    // The number of directories made so far tells several bundles of one test apart: the first
    // path ends in -0, the second in -1.
    auto root = std::filesystem::temp_directory_path() /
                ("lumaphore-app-" + std::to_string(getpid()) + "-" + std::to_string(app_dirs_.size()));
    auto app = root / "Remote.app";
    std::filesystem::create_directories(app / "Contents/MacOS");
    std::ofstream(app / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" << bundle_id
        << "</string></dict></plist>";
    // Remembered so that TearDown can delete it.
    app_dirs_.push_back(root);
    return (app / "Contents/MacOS/remote").string();
  }

  // Puts the executable's application in front.
  void put_in_front(std::int32_t pid, const std::string& executable) {
    // Replaces the whole window list with one layer-zero window. The frontmost cache is left
    // alone, so a lookup less than 250 ms old on the manual clock still gives the previous
    // application.
    windows_.set_windows({{0, pid}});
    process_.set_path(pid, executable);
  }

  // Keyboard events as text: "down 0 0x100", "flags 56 0x20102", "text 가", "text-up", "up 51 0x0".
  static std::string describe(const ev::Posted& p) {
    const auto& e = p.event;
    std::string where = p.pid ? " @" + std::to_string(*p.pid) : "";
    if (e.kind == ev::EventKind::Keyboard) {
      // Key code 0 is also an ordinary key, so it takes a Unicode payload to make a key-down count
      // as text.
      if (e.key_code == 0 && e.type == 10 && !e.unicode.empty()) {
        std::u32string s;
        for (std::size_t i = 0; i < e.unicode.size(); ++i) {
          char32_t c = e.unicode[i];
          // Joins a UTF-16 surrogate pair into one scalar: 0xD83D 0xDE00 gives 0x10000 + (0x3D <<
          // 10) + 0x200 = 0x1F600. A high surrogate at the very end has no partner and is kept
          // unchanged.
          if (c >= 0xD800 && c < 0xDC00 && i + 1 < e.unicode.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (e.unicode[++i] - 0xDC00);
          }
          s.push_back(c);
        }
        return "text " + scalars_to_utf8(s) + where;
      }
      // A release of key code 0 with non-zero flags falls through and is printed as "up 0" with
      // its flags.
      if (e.key_code == 0 && e.type == 11 && e.flags == 0) return "text-up" + where;
      const char* kind = e.type == 10 ? "down" : e.type == 11 ? "up" : "flags";
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s %u 0x%llx", kind, e.key_code, static_cast<unsigned long long>(e.flags));
      return buf + where;
    }
    return "other";
  }
  std::vector<std::string> posted_keys() {
    std::vector<std::string> out;
    for (const auto& p : events_.take_posted()) out.push_back(describe(p));
    return out;
  }

  ev::FakeEventSystem events_;
  platform::windows::FakeWindowSystem windows_;
  platform::process::FakeProcessInfo process_;
  ManualClock clock_;
  std::vector<std::filesystem::path> app_dirs_;
};

// Together with up() this builds matching press and release events, which differ just in their
// direction.
inline protocol::ScanCodeEvent down(std::uint16_t scan, std::uint8_t mods = 0) {
  return {scan, protocol::KeyDirection::Down, mods, 0};
}
inline protocol::ScanCodeEvent up(std::uint16_t scan, std::uint8_t mods = 0) {
  return {scan, protocol::KeyDirection::Up, mods, 0};
}

}  // namespace lumaphore::input::testing
