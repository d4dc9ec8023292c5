#pragma once

// The sign-in screen, shown while no account is signed in on this computer:
// web sign-in with an Apple or a Google account through the shell's web
// sign-in channel, or a pairing code approved on another signed-in device.
// After a sign-in it registers this computer as a device of the account,
// refreshes the sign-in providers and calls `onSignedIn`.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "lumaphore/toolkit/future.hpp"

class QLabel;
class QPushButton;

namespace lumaphore::toolkit {
class Messenger;
class ProviderContainer;
class Scheduler;
}  // namespace lumaphore::toolkit

namespace lumaphore::app {

// What the sign-in needs of the application.
struct AuthEnv {
  toolkit::Scheduler* scheduler = nullptr;
  toolkit::ProviderContainer* providers = nullptr;
  // Carries the shell's channels ("lumaphore/web_auth").
  toolkit::Messenger* messenger = nullptr;
  // The name this computer registers under; empty: the host name.
  std::function<std::string()> deviceName;
};

// This computer's host name.
std::string thisHostName();

class LoginScreen : public QWidget {
 public:
  LoginScreen(AuthEnv env, std::function<void()> onSignedIn, QWidget* parent = nullptr);
  ~LoginScreen() override;

  bool busy() const { return busy_; }
  // The error shown under the buttons (empty when none).
  QString errorText() const;

 private:
  enum class Flow { apple, google, pairing };
  toolkit::Task<void> signIn(Flow flow);
  void setBusy(bool busy);
  void setError(const QString& text);
  std::string deviceName() const;

  AuthEnv env_;
  std::function<void()> onSignedIn_;
  bool busy_ = false;
  QPushButton* apple_;
  QPushButton* google_;
  QPushButton* pair_;
  QWidget* progress_;
  QLabel* error_;
};

}  // namespace lumaphore::app
