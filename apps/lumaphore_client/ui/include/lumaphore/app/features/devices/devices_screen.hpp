#pragma once

// The home screen of a signed-in user: the account's host computers that
// can be connected to now, kept fresh by a quiet refresh every 10 s and on
// resume; a tap connects (the grant goes to the session providers, after
// which the application shows the viewer); a tile's menu revokes a device;
// the app bar refreshes, opens the settings and signs out.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/app/engine/types.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/observable.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace lumaphore::toolkit {
class AppLifecycle;
class ProviderContainer;
}  // namespace lumaphore::toolkit

namespace lumaphore::app {

class DeviceTile;

// What the device list needs of the application.
struct DevicesEnv {
  toolkit::Scheduler* scheduler = nullptr;
  toolkit::ProviderContainer* providers = nullptr;
  // Resume runs the quiet refresh (null: not heard).
  toolkit::AppLifecycle* lifecycle = nullptr;
  // Makes the settings page the settings button opens (null: no page).
  std::function<QWidget*()> settingsPage;
};

// The hosts of a device list: online devices with the role "host" other
// than this computer, the first of each trimmed, lower-cased name, sorted
// by name code unit by code unit.
std::vector<engine::DeviceDto> filterHosts(const std::vector<engine::DeviceDto>& devices,
                                           const std::optional<std::string>& localDeviceId);

// The notice of a failed connect.
QString connectFailureNotice(const engine::EngineError& error);

class DevicesScreen : public QWidget {
 public:
  static constexpr toolkit::Duration kRefreshPeriod = std::chrono::seconds(10);

  DevicesScreen(DevicesEnv env, std::function<void()> onSignedOut, QWidget* parent = nullptr);
  ~DevicesScreen() override;

  const std::optional<std::vector<engine::DeviceDto>>& hosts() const { return hosts_; }
  const std::optional<QString>& errorText() const { return error_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& connecting() const { return connecting_; }

  // Full refresh (quiet false) or quiet refresh (true; skipped while
  // loading, connecting or in a session).
  toolkit::Task<void> refresh(bool quiet);
  void quietRefresh();
  toolkit::Task<void> connectTo(engine::DeviceDto device);
  // Asks, then revokes.
  toolkit::Task<void> revoke(engine::DeviceDto device);
  toolkit::Task<void> logout();
  void openSettings();

  std::vector<DeviceTile*> tiles() const;
  QToolButton* refreshButton() const { return refresh_; }
  QToolButton* settingsButton() const { return settings_; }
  QToolButton* logoutButton() const { return logout_; }
  // The body shown now ("devices-loading", "devices-error" or "devices-list").
  QWidget* body() const { return body_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool shown() const;
  void rebuild();
  QWidget* buildList();
  // Brings the shown list up to date in place.
  void updateList();
  QWidget* buildError();
  void notice(const QString& text, std::optional<toolkit::Duration> duration = std::nullopt);

  DevicesEnv env_;
  std::function<void()> onSignedOut_;
  std::optional<std::vector<engine::DeviceDto>> hosts_;
  std::optional<QString> error_;
  bool loading_ = true;
  std::optional<std::string> connecting_;
  bool leaving_ = false;  // signed out: late answers change nothing
  toolkit::Timer refreshTimer_;
  toolkit::Subscription lifecycle_;
  toolkit::Subscription email_;
  QToolButton* refresh_;
  QToolButton* settings_;
  QToolButton* logout_;
  QVBoxLayout* bodyLayout_;
  QPointer<QWidget> body_;
  // The parts of the list body (valid while `scroll` lives).
  struct ListParts {
    QPointer<QWidget> scroll;
    QLabel* email = nullptr;
    QWidget* empty = nullptr;
    QVBoxLayout* tiles = nullptr;
  } list_;
  std::optional<toolkit::Overlay<bool>> revokeDialog_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumaphore::app
