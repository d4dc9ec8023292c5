#pragma once

// The executable's application: the main window, the shell's channels in
// their order, the delegate's activity, the web sign-in's desktop pieces,
// and the start of the user-interface library.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_delegate.hpp"
#include "app_info_plugin.hpp"
#include "lumaphore/platform/activity/activity.hpp"
#include "lumaphore/platform/symbols/resolver.hpp"
#include "lumaphore/platform/url_opener/url_opener.hpp"
#include "lumaphore/platform/web_auth/desktop.hpp"
#include "lumaphore/shell/ui_host.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/scheduler.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/window.hpp"
#include "video_texture_plugin.hpp"
#include "web_auth_plugin.hpp"

class QWidget;

namespace lumaphore::shell {

using UiEntry = void (*)(UiHost*);

// The socket name of the running instance.
inline constexpr const char* kInstanceSocketName = "lumaphore-client.socket";
// What a plain second start sends: show the running instance's window.
inline constexpr const char* kActivateMessage = "activate";
// How long the whole quit may take: the user interface's quit hook (with its
// wait for a keychain read still running) and then the engine's end of its
// work, which gets what the hook left of it: the video session threads
// (their tear-down takes the media pipeline down; normally well under a
// second), the calls waiting for the coordinator or a host (ended at once),
// the media stack's preparation and the input thread. The engine's own
// bounds at quit fit within it.
inline constexpr std::chrono::milliseconds kQuitSessionWait{5000};

struct ShellServices {
  platform::activity::ProcessActivity& activity;
  platform::url_opener::UrlOpener& opener;
  platform::web_auth::SchemeRegistrar& registrar;
  platform::symbols::SymbolResolver& symbols;
  ShellLog log;
  AppVersionInfo version;
  // The clock the quit's deadline is taken on (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now = nullptr;
};

class ShellApp {
 public:
  // Needs a QApplication.
  explicit ShellApp(ShellServices services);
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Sets the window up (every channel registered), begins the activity and
  // starts the user interface (without one, shows the empty window).
  void launch(UiEntry entry);
  // Once, when the application quits: the user interface's quit hook (it
  // asks the engine to stop the sessions, asynchronously, and waits a while
  // for a keychain read still running), then the engine stops the video
  // session at once and the quit waits for its threads, so that none still
  // streams while the program goes; the two within one kQuitSessionWait.
  void will_terminate();
  // A message of a later instance: a callback address or kActivateMessage.
  void take_instance_message(const std::string& message);

  QWidget* window() const;
  toolkit::Messenger& messenger() { return *messenger_; }
  toolkit::Scheduler& scheduler() { return *scheduler_; }
  // The channels and plug-ins in the order they were registered.
  const std::vector<std::string>& registered() const { return registered_; }
  bool sign_in_pending() const { return web_auth_sessions_->pending(); }
  VideoTexturePlugin& video() { return *video_; }
  // Likewise the engine may still answer a call (the sessions stopped at
  // quit) and wake the event loop through the scheduler: it stays too.
  void keep_scheduler_for_process();

  class Notice;

 private:
  void set_up_window();
  void raise_window();
  void end_engine_sessions(std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point now() const;

  ShellServices services_;
  std::unique_ptr<toolkit::Scheduler> scheduler_;
  std::unique_ptr<toolkit::Messenger> messenger_;
  toolkit::TextureRegistry textures_;
  std::unique_ptr<QWidget> window_;
  QWidget* content_ = nullptr;
  std::unique_ptr<Notice> notice_;
  std::unique_ptr<toolkit::WindowManager> window_manager_;
  std::unique_ptr<toolkit::AppLifecycle> lifecycle_;
  std::unique_ptr<platform::web_auth::DesktopWebAuthSessions> web_auth_sessions_;
  std::shared_ptr<WebAuthPlugin> web_auth_;
  std::unique_ptr<VideoTexturePlugin> video_;
  std::unique_ptr<AppInfoPlugin> app_info_;
  AppDelegate delegate_;
  UiHost host_;
  std::vector<std::string> registered_;
  bool terminated_ = false;
};

// The whole program: a callback address in the arguments goes to the
// running instance (quietly, also when none runs); otherwise this becomes
// the running instance, or hands "activate" to the one that runs.
int run_shell(int argc, char** argv, UiEntry entry, AppVersionInfo version);

}  // namespace lumaphore::shell
