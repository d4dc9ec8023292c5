#pragma once

// The small settings files of the user interface, in the settings folder
// "$XDG_CONFIG_HOME/Lumaphore" (or "$HOME/.config/Lumaphore"). Without
// either variable there is no folder: nothing is read or written and every
// setting keeps its default. Writes are best effort.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace lumaphore::app {

// The settings folder, or none (read from the environment on each call).
std::optional<std::filesystem::path> settingsFolder();
// The file `name` in the settings folder; none without a folder.
std::optional<std::filesystem::path> appSettingsFile(const std::string& name);

// File names.
inline constexpr const char* kVideoQualityWifiFile = "video_quality_wifi";
inline constexpr const char* kAudioQualityModeFile = "audio_quality_mode";
inline constexpr const char* kClipboardSyncOffFile = "clipboard_sync_off";
inline constexpr const char* kConnectionStatsOnFile = "connection_stats_on";
inline constexpr const char* kViewerMenuButtonFile = "viewer_menu_button";

// The whole content of a settings file; none when absent or unreadable.
std::optional<std::string> readSettingsFile(const std::string& name);

// The connection statistics overlay starts shown when its marker exists.
bool readConnectionStatsOn();
// Creates (shown) or deletes (hidden) the marker; a failure is logged as
// "stats toggle not saved: ...".
void writeConnectionStatsOn(bool shown);

// The floating menu button's position: horizontal and vertical fractions,
// each 0..1; (1.0, 0.0) when the file is absent or malformed.
struct MenuButtonPosition {
  double x = 1.0;
  double y = 0.0;
  bool operator==(const MenuButtonPosition&) const = default;
};
MenuButtonPosition parseMenuButtonPosition(const std::string& content);
MenuButtonPosition readMenuButtonPosition();
// "x,y", each in the shortest form that reads back the same, with at least
// one digit after the point ("1.0,0.0").
std::string formatMenuButtonPosition(MenuButtonPosition position);
// Creates the folder as needed; a failure is logged as "menu button position not saved: ...".
void writeMenuButtonPosition(MenuButtonPosition position);

}  // namespace lumaphore::app
