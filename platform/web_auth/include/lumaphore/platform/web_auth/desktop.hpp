#pragma once

// Web sign-in on a Linux desktop, where the system offers no sign-in window:
//
// - the sign-in page opens in the user's default browser;
// - the page's final redirect to "lumaphore-client:..." makes the desktop
//   start this program again with that address (the scheme handler is
//   registered for the user when a sign-in starts and it is not yet; the
//   browser opens once that is done);
// - that second instance hands the address to the running one (see
//   platform/single_instance), which gives it to deliver_callback();
// - the browser tells nobody when the user gives up, so while a sign-in is
//   pending the window shows a notice with a cancel button, and a sign-in
//   still pending after kSignInTimeout ends as cancelled.
//
// Everything here runs on the user interface's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lumaphore/platform/url_opener/url_opener.hpp"
#include "lumaphore/platform/web_auth/web_auth.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

namespace lumaphore::platform::web_auth {

// The URL scheme this program handles.
inline constexpr const char* kCallbackScheme = "lumaphore-client";
inline constexpr std::chrono::minutes kSignInTimeout{10};
// Longest callback address taken from another instance.
inline constexpr std::size_t kMaxCallbackUrl = 8192;

// Makes this program the user's handler of a URL scheme. The desktop's tools
// for that are separate programs that may take seconds: nothing here waits
// for them on the calling thread.
class SchemeRegistrar {
 public:
  virtual ~SchemeRegistrar() = default;
  // Makes this program the handler of `scheme` unless it is already, then
  // calls `done` once on the calling thread with whether it is now: at once
  // when the answer is known without asking the desktop, else later from
  // the thread's event loop. `done` is not called once the registrar is gone.
  virtual void ensure_handler(const std::string& scheme, std::function<void(bool registered)> done) = 0;
};

// Linux: a desktop entry "<scheme>-handler.desktop" under
// $XDG_DATA_HOME/applications (default ~/.local/share) that runs
// `executable` with the address, made the default handler of
// x-scheme-handler/<scheme> with `xdg-mime default` (after `xdg-mime query
// default` showed it is not), each run in the background and ended after
// kXdgMimeTimeout. Once done, later calls answer at once. Needs a Qt
// application whose event loop runs on the calling thread.
inline constexpr std::chrono::milliseconds kXdgMimeTimeout{5000};
std::unique_ptr<SchemeRegistrar> make_xdg_scheme_registrar(std::string executable,
                                                           std::chrono::milliseconds timeout = kXdgMimeTimeout);

// The window's notice while a sign-in is pending.
class SignInNotice {
 public:
  virtual ~SignInNotice() = default;
  // Shows the notice; `on_cancel` runs when the user presses its cancel button.
  virtual void show(std::function<void()> on_cancel) = 0;
  virtual void hide() = 0;
};

class DesktopWebAuthSessions final : public WebAuthSessions {
 public:
  DesktopWebAuthSessions(url_opener::UrlOpener& opener, SchemeRegistrar& registrar, SignInNotice& notice,
                         toolkit::Scheduler& scheduler, toolkit::Duration timeout = kSignInTimeout);
  ~DesktopWebAuthSessions() override;

  std::unique_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                         WebAuthCompletion completion) override;

  // A callback address from the desktop. Taken only while a sign-in is
  // pending and only with its scheme; answers whether it was taken. The
  // address carries an authorisation code: it is never logged.
  bool deliver_callback(const std::string& url);
  bool pending() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace lumaphore::platform::web_auth
