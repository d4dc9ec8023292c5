#pragma once

// Stuck-key watchdog: remembers every key held down by injection, releases
// keys held for 3 s or more when asked, and releases everything at the end
// of a session (putting the input source back to English when the session
// left it in Korean).

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/input/errors.hpp"
#include "lumaphore/protocol/ime.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::input {

// A key held this long is stuck.
inline constexpr std::uint64_t kStuckKeyMicros = 3'000'000;

class KeyWatchdog {
 public:
  void track_scan(const protocol::ScanCodeEvent& event);
  std::vector<std::uint16_t> stuck_keys(std::uint64_t now_us) const;
  void clear_stuck(const std::vector<std::uint16_t>& scans);
  std::vector<std::uint16_t> pressed_keys() const;
  // The held keys (ascending) and whether the layout is Korean; forgets the keys, keeps the layout.
  std::pair<std::vector<std::uint16_t>, bool> on_session_end();
  std::vector<std::uint16_t> release_all_pending();

  protocol::ImeLayout layout = protocol::ImeLayout::English;

 private:
  std::map<std::uint16_t, std::uint64_t> press_times_;
  std::set<std::uint16_t> pressed_;
};

// Operations on the process-wide watchdog.
void track_scan_code(const protocol::ScanCodeEvent& event);
void track_ime_layout(protocol::ImeLayout layout);
std::vector<std::uint16_t> flush_stuck_keys(std::uint64_t now_us);
void release_scan_codes(const std::vector<std::uint16_t>& scans);
void handle_session_end();
void reset_ime_on_disconnect();
bool should_reset_on_disconnect(const Result<protocol::ImeLayout, ImeError>& layout);

// The process-wide watchdog's held keys and layout, for checks.
std::vector<std::uint16_t> watchdog_pressed_keys();
protocol::ImeLayout watchdog_layout();
// Empties the process-wide watchdog (layout English), as at process start.
void reset_watchdog();

}  // namespace lumaphore::input
