/*
 * Holds the process-wide session flags and user choices as observables, saves the choices to
 * settings files and passes the stream quality on to the engine. Each observable is created on
 * first use; a saved one takes its starting value from its file before its writer is attached, so
 * loading does not write the file back. Once the sync is installed, a change of either quality
 * mode sends both modes. The slots are not locked, so the accessors have to be called from one
 * thread.
 */
#include <fstream>
#include <memory>

#include "lumaphore/app/core/app_settings_file.hpp"
#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/stream_preferences.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/base/text.hpp"

namespace lumaphore::app {

namespace fs = std::filesystem;

namespace {

struct Notifiers {
  toolkit::Observable<bool> mobile{false};
  toolkit::Observable<bool> desktop{false};
  toolkit::Observable<bool> keyboard_capture{false};
  toolkit::Observable<bool> dex{false};
};

// A slot rather than a plain static object, so that the test reset can destroy the observables and
// have the next use make new ones.
std::unique_ptr<Notifiers>& notifiers_slot() {
  static std::unique_ptr<Notifiers> n;
  return n;
}
Notifiers& notifiers() {
  auto& n = notifiers_slot();
  if (!n) n = std::make_unique<Notifiers>();
  return *n;
}

// A notifier read from its file on first use, with the listener that writes
// it back on every change.
template <class T>
struct Persisted {
  toolkit::Observable<T> value;
  // Declared after value so that it is destroyed first, while the observable it is subscribed to
  // still exists.
  toolkit::Subscription writer;
  explicit Persisted(T initial) : value(std::move(initial)) {}
};

std::unique_ptr<Persisted<bool>>& clipboard_slot() {
  static std::unique_ptr<Persisted<bool>> p;
  return p;
}
std::unique_ptr<Persisted<VideoQualityMode>>& video_slot() {
  static std::unique_ptr<Persisted<VideoQualityMode>> p;
  return p;
}
std::unique_ptr<Persisted<AudioQualityMode>>& audio_slot() {
  static std::unique_ptr<Persisted<AudioQualityMode>> p;
  return p;
}

struct SyncState {
  bool installed = false;
  toolkit::Subscription video;
  toolkit::Subscription audio;
};
SyncState& sync_state() {
  static SyncState s;
  return s;
}

// The setting is the file's presence: the file exists while syncing is off. Without a settings
// folder nothing is saved and the choice lasts for the run.
void write_clipboard_marker(bool enabled) {
  const auto file = appSettingsFile(kClipboardSyncOffFile);
  if (!file) return;
  std::error_code ec;
  if (enabled) {
    // Removing a file that is not there sets no error, so enabling twice logs nothing.
    fs::remove(*file, ec);
  } else {
    fs::create_directories(file->parent_path(), ec);
    if (!ec) {
      // Append mode creates a missing file and leaves an existing one as it is; only its existence
      // is read back.
      std::ofstream out(*file, std::ios::binary | std::ios::app);
      if (!out) ec = std::make_error_code(std::errc::io_error);
    }
  }
  if (ec) console_log("clipboard setting not saved: " + ec.message());
}

// Writes `content` as the whole file; creates the folder first when asked.
// Errors are ignored without a message.
void write_quietly(const char* name, std::string_view content, bool create_folder) {
  const auto file = appSettingsFile(name);
  if (!file) return;
  std::error_code ec;
  // A failure here is not checked on its own: the open below then fails and the write is skipped.
  if (create_folder) fs::create_directories(file->parent_path(), ec);
  std::ofstream out(*file, std::ios::binary | std::ios::trunc);
  if (out) out << content;
}

}  // namespace

toolkit::Observable<bool>& mobileSessionActive() { return notifiers().mobile; }
toolkit::Observable<bool>& desktopSessionActive() { return notifiers().desktop; }
toolkit::Observable<bool>& nativeKeyboardCaptureActive() { return notifiers().keyboard_capture; }
toolkit::Observable<bool>& dexDesktopModeNotifier() { return notifiers().dex; }

toolkit::Observable<bool>& clipboardSyncEnabled() {
  auto& slot = clipboard_slot();
  if (!slot) {
    const auto marker = appSettingsFile(kClipboardSyncOffFile);
    std::error_code ec;
    // Syncing starts enabled unless the marker is found, so a missing settings folder or a failed
    // lookup also means enabled.
    slot = std::make_unique<Persisted<bool>>(!(marker && fs::exists(*marker, ec)));
    slot->writer = slot->value.observe([](const bool& enabled) { write_clipboard_marker(enabled); });
  }
  return slot->value;
}

// ---- quality modes ----

std::string_view name(VideoQualityMode mode) {
  // Indexed by the enum's value: the order must follow the enumerators, and a new mode needs an
  // entry here and in storedName. The audio tables below work the same way.
  static constexpr std::string_view names[] = {"dataSaver", "autoSpeed", "autoQuality", "highQuality"};
  return names[static_cast<int>(mode)];
}
// This spelling goes both into the settings file and to the engine.
std::string_view storedName(VideoQualityMode mode) {
  static constexpr std::string_view names[] = {"data_saver", "auto_speed", "auto_quality", "high_quality"};
  return names[static_cast<int>(mode)];
}
// Accepts either spelling, with surrounding space: "autoSpeed" and " auto_speed\n" both give
// autoSpeed. A missing file or an unknown word gives the fallback.
VideoQualityMode videoQualityModeFromStored(const std::optional<std::string>& text, VideoQualityMode fallback) {
  if (!text) return fallback;
  const auto trimmed = trim_unicode_space(*text);
  for (auto mode : kVideoQualityModes)
    if (trimmed == name(mode) || trimmed == storedName(mode)) return mode;
  return fallback;
}

std::string_view name(AudioQualityMode mode) {
  static constexpr std::string_view names[] = {"auto", "lossless", "dataSaver"};
  return names[static_cast<int>(mode)];
}
// Differs from name(), which is what the audio file stores: the file holds "dataSaver" where the
// engine is sent "data_saver".
std::string_view engineName(AudioQualityMode mode) {
  static constexpr std::string_view names[] = {"auto", "lossless", "data_saver"};
  return names[static_cast<int>(mode)];
}
// Compares the text exactly, without trimming, which fits the writer: it stores the bare name with
// no newline. Anything else, or no file, gives automatic.
AudioQualityMode audioQualityModeFromFile(const std::optional<std::string>& text) {
  if (text)
    for (auto mode : kAudioQualityModes)
      if (*text == name(mode)) return mode;
  return AudioQualityMode::automatic;
}

toolkit::Observable<VideoQualityMode>& wifiVideoQualityMode() {
  auto& slot = video_slot();
  if (!slot) {
    // A missing, unreadable or unknown stored mode starts as autoQuality.
    slot = std::make_unique<Persisted<VideoQualityMode>>(
        videoQualityModeFromStored(readSettingsFile(kVideoQualityWifiFile), VideoQualityMode::autoQuality));
    slot->writer = slot->value.observe(
        [](const VideoQualityMode& mode) { write_quietly(kVideoQualityWifiFile, storedName(mode), true); });
  }
  return slot->value;
}

toolkit::Observable<AudioQualityMode>& audioQualityMode() {
  auto& slot = audio_slot();
  if (!slot) {
    slot = std::make_unique<Persisted<AudioQualityMode>>(audioQualityModeFromFile(readSettingsFile(kAudioQualityModeFile)));
    // The folder is not created here: before it exists the choice lasts for the run only.
    slot->writer = slot->value.observe(
        [](const AudioQualityMode& mode) { write_quietly(kAudioQualityModeFile, name(mode), false); });
  }
  return slot->value;
}

VideoQualityMode effectiveVideoQualityMode() { return wifiVideoQualityMode().value(); }

// Sends the values held at the time of the call. The future completes on failure as well, after a
// console line, so a waiting caller learns that the attempt is over but not whether it worked.
toolkit::Future<void> pushStreamPreferences() {
  const std::string video(storedName(effectiveVideoQualityMode()));
  const std::string audio(engineName(audioQualityMode().value()));
  auto sent = engine::api::sendStreamPreferences({.videoMode = video, .audioMode = audio});
  auto done = std::make_shared<toolkit::Promise<void>>();
  auto future = done->future();
  sent.then([done](const engine::EngineResult<void>& r) {
    if (!r.ok()) console_log("stream preferences sync skipped: " + engine::to_string(r.error()));
    done->complete();
  });
  return future;
}

void installStreamPreferencesSync() {
  auto& s = sync_state();
  // A repeated call returns before it replaces the listeners or sends again. The first call also
  // pushes once at the end, so the engine gets the current modes without waiting for a change.
  if (s.installed) return;
  s.installed = true;
  s.video = wifiVideoQualityMode().listen([] { (void)pushStreamPreferences(); });
  s.audio = audioQualityMode().listen([] { (void)pushStreamPreferences(); });
  (void)pushStreamPreferences();
}

// Drops the sync subscriptions before the observables they listen to. References handed out
// earlier by the accessors are invalid afterwards, and the next use reads the files again.
void resetGlobalNotifiersForTests() {
  auto& s = sync_state();
  s.video.reset();
  s.audio.reset();
  s.installed = false;
  notifiers_slot().reset();
  clipboard_slot().reset();
  video_slot().reset();
  audio_slot().reset();
}

}  // namespace lumaphore::app
