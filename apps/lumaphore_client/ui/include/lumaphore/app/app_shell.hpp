#pragma once

// The root of the user interface: LumaphoreApp (the theme, the locale, the
// page stack and the notices of the window) and AppShell, which shows the
// sign-in screen, the device list or the viewer as the sign-in check and
// the connected flag say.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "lumaphore/app/features/viewer/viewer_session.hpp"
#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::toolkit {
class PageStack;
}  // namespace lumaphore::toolkit

namespace lumaphore::app {

// What the screens need of the application: what the viewer needs (the
// settings page maker included) and the sign-in screen's maker, which
// hands the screen the action to call once signed in.
struct AppEnv : ViewerEnv {
  std::function<QWidget*(std::function<void()> onSignedIn)> loginScreen;
};

class AppShell : public QWidget {
 public:
  enum class Shown { loading, checkFailed, signIn, devices, viewer };

  explicit AppShell(AppEnv env, QWidget* parent = nullptr);
  ~AppShell() override;

  Shown shown() const { return shown_; }
  // The screen shown now.
  QWidget* current() const { return current_; }

 private:
  void scheduleRebuild();
  void rebuild();
  QWidget* build(Shown what, const QString& error);
  QWidget* statusPage(bool failed, const QString& error);

  AppEnv env_;
  Shown shown_ = Shown::loading;
  QString shownError_;
  QPointer<QWidget> current_;
  bool rebuildPending_ = false;
  std::vector<toolkit::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The application: the theme and locale, a page stack whose first page is
// AppShell, and the window's notices.
class LumaphoreApp : public QWidget {
 public:
  explicit LumaphoreApp(AppEnv env, QWidget* parent = nullptr);
  toolkit::PageStack* pages() const { return pages_; }
  AppShell* shell() const { return shell_; }

 private:
  toolkit::PageStack* pages_;
  AppShell* shell_;
};

}  // namespace lumaphore::app
