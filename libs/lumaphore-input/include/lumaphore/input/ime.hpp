#pragma once

// Input-source switching on the host: English, Korean and Japanese. A switch
// selects the source, verifies it, falls back to the system's previous/next
// input-source hot keys, and is checked again 400 ms, 1 s and 2 s later on a
// background worker, re-selecting the target if the system drifted back. A
// newer switch supersedes the checks of an older one.
//
// All switching work runs on the main queue (main_queue.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"
#include "lumaphore/input/errors.hpp"
#include "lumaphore/protocol/ime.hpp"

namespace lumaphore::input {

using protocol::ImeCommand;
using protocol::ImeLayout;
using protocol::ImeStateEvent;

enum class SwitchMethod : std::uint8_t { TisSelect = 0, ShortcutFallback = 1, Exhausted = 2 };

// The last requested target is trusted over the system's report for this long.
inline constexpr std::chrono::milliseconds kRecentTargetWindow{750};
inline constexpr std::chrono::milliseconds kVerifyDelay{50};
inline constexpr std::chrono::milliseconds kHotkeyHold{30};
inline constexpr std::chrono::milliseconds kHotkeySettle{80};
// Delays of the three checks after a confirmed switch, each from the end of the previous.
inline constexpr std::chrono::milliseconds kReconcileDelays[3] = {std::chrono::milliseconds{400},
                                                                  std::chrono::milliseconds{600},
                                                                  std::chrono::milliseconds{1000}};

class ImeBackend {
 public:
  virtual ~ImeBackend() = default;
  virtual Result<ImeLayout, ImeError> current() = 0;
  virtual Result<ImeLayout, ImeError> switch_to(ImeLayout target) = 0;
  virtual Result<ImeLayout, ImeError> toggle() = 0;
};

// Holds no data: every instance shares the process-wide switching state.
class MacOsImeBackend final : public ImeBackend {
 public:
  Result<ImeLayout, ImeError> current() override;
  Result<ImeLayout, ImeError> switch_to(ImeLayout target) override;
  Result<ImeLayout, ImeError> toggle() override;
  Result<ImeLayout, ImeError> cycle();
  static std::optional<SwitchMethod> last_switch_method();
};

// Carries out one input-method command from the viewer.
Result<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command);

// The input source selected for each layout, and the recognition of any id.
std::string_view input_source_id(ImeLayout layout);
bool is_korean_source_id(std::string_view id);
bool is_english_source_id(std::string_view id);
bool is_japanese_source_id(std::string_view id);
std::string_view layout_name(ImeLayout layout);

// The background checks: how many have run, and waiting for a number of them (for tests).
std::uint64_t reconcile_checks_run();
bool wait_reconcile_checks(std::uint64_t count, std::chrono::milliseconds timeout);
bool reconcile_pending();
std::uint64_t switch_generation();

// Cancels pending checks (waiting until none is in progress) and forgets the
// last target and switch method, as at process start.
void reset_ime_switching_state();

}  // namespace lumaphore::input
