// The screen choice on fake time and the fake engine API: the sign-in check
// decides between the sign-in screen and the device list, the connected
// flag between the device list and the viewer, and the screen swapped out
// is destroyed.

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QPointer>
#include <QVBoxLayout>

#include "../features/viewer/viewer_test_support.hpp"
#include "lumaphore/app/app_shell.hpp"
#include "lumaphore/app/features/auth/login_screen.hpp"
#include "lumaphore/app/features/settings/settings_screen.hpp"
#include "lumaphore/app/main.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/features/devices/devices_screen.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/app/features/viewer/viewer_screen.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/window.hpp"

namespace lumaphore::app {
namespace {

using engine::EngineError;
using engine::EngineResult;

class AppShellTest : public testing::ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    resetHostCursorForTests();
    resetDesktopKeyboardHandlerForTests();
    fake->handlers.isLoggedIn = [this](const engine::IsLoggedInArgs&) -> EngineResult<bool> {
      if (checkError) return Err(EngineError::engine_text(*checkError));
      return signedIn;
    };
  }
  void TearDown() override {
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    resetHostCursorForTests();
    resetDesktopKeyboardHandlerForTests();
    ViewerTest::TearDown();
  }
  AppShell* open() {
    AppEnv env = baseEnv();
    env.loginScreen = [this](std::function<void()> onSignedIn) -> QWidget* {
      signIn = std::move(onSignedIn);
      auto* page = new QLabel(QStringLiteral("sign in here"));
      page->setObjectName(QStringLiteral("login-screen"));
      return page;
    };
    app = std::make_unique<LumaphoreApp>(env);
    app->setAttribute(Qt::WA_DontShowOnScreen);
    app->resize(960, 640);
    app->show();
    scheduler.run_microtasks();
    return app->shell();
  }
  AppEnv baseEnv() {
    AppEnv env;
    static_cast<ViewerEnv&>(env) = {&scheduler, &providers, &messenger, &textures, &window, &lifecycle, {}};
    return env;
  }
  QString shownName() const { return app->shell()->current()->objectName(); }

  toolkit::ProviderContainer providers;
  toolkit::Messenger messenger{scheduler};
  toolkit::TextureRegistry textures;
  toolkit::FakeWindowManager window;
  toolkit::FakeLifecycle lifecycle;
  bool signedIn = true;
  std::optional<std::string> checkError;
  std::function<void()> signIn;
  std::unique_ptr<LumaphoreApp> app;
};

TEST_F(AppShellTest, AStoredSignInShowsTheDeviceListAndNoneTheSignInScreen) {
  open();
  EXPECT_EQ(app->shell()->shown(), AppShell::Shown::devices);
  EXPECT_NE(dynamic_cast<DevicesScreen*>(app->shell()->current()), nullptr);
  EXPECT_EQ(fake->calls.isLoggedIn.at(0).coordinatorUrl, providers.get(coordinatorUrlProvider).value());
  EXPECT_EQ(app->pages()->top(), app->shell());
}

TEST_F(AppShellTest, SignInScreenUntilSignedInThenTheDeviceList) {
  signedIn = false;
  open();
  ASSERT_EQ(app->shell()->shown(), AppShell::Shown::signIn);
  EXPECT_EQ(shownName(), "login-screen");
  QPointer<QWidget> login = app->shell()->current();
  signedIn = true;
  ASSERT_TRUE(signIn);
  signIn();  // the check runs again
  EXPECT_EQ(fake->calls.isLoggedIn.size(), 2u);
  scheduler.run_microtasks();
  EXPECT_EQ(app->shell()->shown(), AppShell::Shown::devices);
  EXPECT_TRUE(login.isNull());
}

TEST_F(AppShellTest, TheSessionFlagSwapsDeviceListAndViewerAndDestroysTheOneSwappedOut) {
  open();
  QPointer<QWidget> devices = app->shell()->current();
  ASSERT_EQ(app->shell()->shown(), AppShell::Shown::devices);
  providers.get(sessionConnectedProvider).set(true);
  // The change happens after the current event.
  EXPECT_EQ(app->shell()->current(), devices.data());
  scheduler.run_microtasks();
  EXPECT_EQ(app->shell()->shown(), AppShell::Shown::viewer);
  EXPECT_NE(dynamic_cast<ViewerShell*>(app->shell()->current()), nullptr);
  EXPECT_TRUE(devices.isNull());
  // The device list's refresh timer went with it: no list request later.
  const auto lists = fake->calls.listDevices.size();

  QPointer<QWidget> viewer = app->shell()->current();
  providers.get(sessionConnectedProvider).set(false);
  scheduler.run_microtasks();
  EXPECT_EQ(app->shell()->shown(), AppShell::Shown::devices);
  EXPECT_TRUE(viewer.isNull());
  EXPECT_EQ(fake->calls.listDevices.size(), lists + 1);
}

TEST_F(AppShellTest, SigningOutFromTheDeviceListShowsTheSignInScreen) {
  open();
  auto* devices = dynamic_cast<DevicesScreen*>(app->shell()->current());
  ASSERT_NE(devices, nullptr);
  providers.get(sessionConnectedProvider).set(false);
  signedIn = false;
  (void)devices->logout();
  scheduler.run_microtasks();
  EXPECT_EQ(app->shell()->shown(), AppShell::Shown::signIn);
  EXPECT_EQ(fake->calls.logout.size(), 1u);
}

TEST_F(AppShellTest, AFailedSignInCheckShowsItsPageWithTheReason) {
  checkError = "keychain locked";
  open();
  ASSERT_EQ(app->shell()->shown(), AppShell::Shown::checkFailed);
  auto* title = app->shell()->current()->findChild<QLabel*>("lumo-heading-title");
  auto* subtitle = app->shell()->current()->findChild<QLabel*>("lumo-heading-subtitle");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(subtitle, nullptr);
  EXPECT_EQ(title->text(), "로그인 상태를 확인하지 못했어요");
  EXPECT_TRUE(subtitle->text().contains("keychain locked"));
  // No retry is offered.
  EXPECT_TRUE(app->shell()->current()->findChildren<QPushButton*>().isEmpty());
}

TEST_F(AppShellTest, TheApplicationsOwnSignInScreenAndSettingsPage) {
  AppEnv env = baseEnv();
  setApplicationPages(env);
  signedIn = false;
  app = std::make_unique<LumaphoreApp>(env);
  app->setAttribute(Qt::WA_DontShowOnScreen);
  app->resize(960, 640);
  app->show();
  ASSERT_EQ(app->shell()->shown(), AppShell::Shown::signIn);
  EXPECT_NE(dynamic_cast<LoginScreen*>(app->shell()->current()), nullptr);

  signedIn = true;
  providers.get(authLoggedInProvider).invalidate();
  scheduler.run_microtasks();
  auto* devices = dynamic_cast<DevicesScreen*>(app->shell()->current());
  ASSERT_NE(devices, nullptr);
  devices->settingsButton()->click();
  EXPECT_EQ(app->pages()->depth(), 2);
  EXPECT_NE(dynamic_cast<SettingsScreen*>(app->pages()->top()), nullptr);
}

}  // namespace
}  // namespace lumaphore::app
