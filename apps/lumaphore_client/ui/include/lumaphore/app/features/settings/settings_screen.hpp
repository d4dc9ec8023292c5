#pragma once

// The settings page: video and audio quality, clipboard sync, approving
// another device's sign-in, the about links with the version, and account
// deletion. Opened over the current page of the window's page stack.

#include <QWidget>

#include <optional>
#include <string>

#include "lumaphore/app/core/stream_preferences.hpp"
#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/future.hpp"

namespace lumaphore::toolkit {
class Messenger;
class ProviderContainer;
class Scheduler;
}  // namespace lumaphore::toolkit

namespace lumaphore::app {

// What the settings page needs of the application.
struct SettingsEnv {
  toolkit::Scheduler* scheduler = nullptr;
  toolkit::ProviderContainer* providers = nullptr;
  // Carries the shell's channels ("lumaphore/app_info").
  toolkit::Messenger* messenger = nullptr;
};

class SettingsScreen : public QWidget {
 public:
  explicit SettingsScreen(SettingsEnv env, QWidget* parent = nullptr);
  ~SettingsScreen() override;

 private:
  SettingsEnv env_;
};

// Labels and descriptions of the quality choices.
QString label(VideoQualityMode mode);
QString description(VideoQualityMode mode);
QString label(AudioQualityMode mode);
QString description(AudioQualityMode mode);

// The shell's application-information channel.
inline constexpr const char* kAppInfoChannel = "lumaphore/app_info";

// Opens `url` in the browser through the shell; nothing when the shell has
// no handler; other failures as their text.
toolkit::Task<Result<void, std::string>> openExternalUrl(toolkit::Messenger* messenger, std::string url);
// The application's version text; none when the shell has no handler;
// other failures as their text.
toolkit::Task<Result<std::optional<std::string>, std::string>> appVersion(toolkit::Messenger* messenger);

}  // namespace lumaphore::app
