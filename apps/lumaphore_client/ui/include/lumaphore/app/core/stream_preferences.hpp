#pragma once

// The chosen video and audio quality, their settings files, and the sync
// that keeps the engine told of them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::app {

enum class VideoQualityMode { dataSaver, autoSpeed, autoQuality, highQuality };
inline constexpr std::array<VideoQualityMode, 4> kVideoQualityModes{
    VideoQualityMode::dataSaver, VideoQualityMode::autoSpeed, VideoQualityMode::autoQuality,
    VideoQualityMode::highQuality};
// "dataSaver"
std::string_view name(VideoQualityMode mode);
// "data_saver": written to the file and sent to the engine.
std::string_view storedName(VideoQualityMode mode);
// The first mode (in index order) whose own or stored name equals the
// trimmed text; `fallback` for none or no match.
VideoQualityMode videoQualityModeFromStored(const std::optional<std::string>& text, VideoQualityMode fallback);

enum class AudioQualityMode { automatic, lossless, dataSaver };
inline constexpr std::array<AudioQualityMode, 3> kAudioQualityModes{
    AudioQualityMode::automatic, AudioQualityMode::lossless, AudioQualityMode::dataSaver};
// The value's own name, kept in the file: "auto", "lossless", "dataSaver".
std::string_view name(AudioQualityMode mode);
// What the engine gets: "auto", "lossless", "data_saver".
std::string_view engineName(AudioQualityMode mode);
// The mode whose name equals `text` exactly (no trimming); `auto` otherwise.
AudioQualityMode audioQualityModeFromFile(const std::optional<std::string>& text);

// Process-wide notifiers, read from their files on first use; each change
// is written back (video: folder created as needed; audio: only into an
// existing folder).
toolkit::Observable<VideoQualityMode>& wifiVideoQualityMode();
toolkit::Observable<AudioQualityMode>& audioQualityMode();

// The mode sent to the engine.
VideoQualityMode effectiveVideoQualityMode();

// Installs the sync once: a push now and on every change of either mode.
void installStreamPreferencesSync();
// Sends the current pair to the engine; a failure is logged as
// "stream preferences sync skipped: ..." and otherwise ignored.
toolkit::Future<void> pushStreamPreferences();

}  // namespace lumaphore::app
