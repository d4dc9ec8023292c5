// The screen choice on fake time and the fake engine API: the sign-in check
// decides between the sign-in screen and the device list, the connected
// flag between the device list and the viewer, and the screen swapped out
// is destroyed. The stored account's keychain reads block the reading thread,
// never the window's.

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QPointer>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../features/viewer/viewer_test_support.hpp"
#include "lumaphore/app/app_shell.hpp"
#include "lumaphore/app/features/auth/login_screen.hpp"
#include "lumaphore/app/features/settings/settings_screen.hpp"
#include "lumaphore/app/main.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/stored_account.hpp"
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
  AppShell* open(toolkit::ProviderContainer* own = nullptr) {
    AppEnv env = baseEnv();
    if (own) env.providers = own;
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

// A keychain read that blocks (an unlock prompt, a Secret Service that does
// not answer until the bus's time-out) until the test lets it go. A read made
// on the window's thread is counted and answered at once, so that the test
// fails there instead of hanging.
class KeychainGate {
 public:
  explicit KeychainGate(std::thread::id windowThread) : windowThread_(windowThread) {}
  void read() {
    if (std::this_thread::get_id() == windowThread_) {
      ++onTheWindowsThread;
      return;
    }
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    // A safety net only: the test opens the gate.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    --blocked_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // A read waits at the gate, or one was made on the window's thread.
  bool reached() {
    std::lock_guard lock(mutex_);
    return blocked_ > 0 || onTheWindowsThread > 0;
  }
  std::atomic<int> onTheWindowsThread{0};

 private:
  std::thread::id windowThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int blocked_ = 0;
};

class KeychainReads : public AppShellTest {
 protected:
  void SetUp() override {
    AppShellTest::SetUp();
    startStoredAccountReads(&scheduler);
    // The n-th check answers loggedInAnswers[n] (the last one from then on).
    fake->handlers.isLoggedIn = [this](const engine::IsLoggedInArgs&) -> EngineResult<bool> {
      const auto n = static_cast<std::size_t>(checks++);
      if (blockChecks) gate.read();
      return loggedInAnswers.at(std::min(n, loggedInAnswers.size() - 1));
    };
    fake->handlers.localDeviceId = [this](const engine::LocalDeviceIdArgs&) {
      if (blockDeviceId) gate.read();
      return EngineResult<std::optional<std::string>>(std::optional<std::string>("me"));
    };
    fake->handlers.listDevices = [](const engine::ListDevicesArgs&) {
      return engine::FakeEngineApi::ready(std::vector<engine::DeviceDto>{
          {"me", "This computer", "linux", "host", true}, {"mac", "Studio", "macos", "host", true}});
    };
  }
  void TearDown() override {
    gate.open();
    settle([] { return storedAccountReadsIdle(); });
    scheduler.run_microtasks();
    stopStoredAccountReads();
    AppShellTest::TearDown();
  }
  // Runs the window's events until `done`; the wait for the reading thread is
  // a safety net, never a measure of time.
  bool settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      scheduler.run_microtasks();
      QCoreApplication::processEvents();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The window's thread keeps working: a timer of a second's fake time runs
  // its ten ticks and a posted event is handled.
  void expectTheWindowResponds() {
    int ticks = 0;
    auto timer = scheduler.periodic(std::chrono::milliseconds(100), [&] { ++ticks; });
    scheduler.advance(std::chrono::seconds(1));
    EXPECT_EQ(ticks, 10);
    bool posted = false;
    QMetaObject::invokeMethod(app.get(), [&] { posted = true; }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    EXPECT_TRUE(posted);
  }

  KeychainGate gate{std::this_thread::get_id()};
  std::atomic<bool> blockChecks{true};
  std::atomic<bool> blockDeviceId{false};
  std::atomic<int> checks{0};
  std::vector<bool> loggedInAnswers{true};
};

TEST_F(KeychainReads, TheStartUpCheckBlocksOnlyItsReadingThread) {
  open();
  ASSERT_TRUE(settle([&] { return gate.reached(); })) << "the check never reached the keychain";
  ASSERT_EQ(gate.onTheWindowsThread, 0);
  EXPECT_EQ(app->shell()->shown(), AppShell::Shown::loading);
  expectTheWindowResponds();
  EXPECT_EQ(app->shell()->shown(), AppShell::Shown::loading);
  gate.open();
  ASSERT_TRUE(settle([&] { return app->shell()->shown() == AppShell::Shown::devices; }));
}

// The device list reads this computer's device id at each refresh (the
// keychain is asked again once a failed read's back-off has passed).
TEST_F(KeychainReads, TheDeviceListsOwnDeviceReadBlocksOnlyItsReadingThread) {
  blockChecks = false;
  blockDeviceId = true;
  open();
  ASSERT_TRUE(settle([&] { return app->shell()->shown() == AppShell::Shown::devices; }));
  ASSERT_TRUE(settle([&] { return gate.reached(); }));
  ASSERT_EQ(gate.onTheWindowsThread, 0);
  auto* devices = dynamic_cast<DevicesScreen*>(app->shell()->current());
  ASSERT_NE(devices, nullptr);
  EXPECT_TRUE(devices->tiles().empty());
  expectTheWindowResponds();
  gate.open();
  // The list without this computer.
  ASSERT_TRUE(settle([&] { return devices->tiles().size() == 1; }));
}

// Answers that come after the screen has moved on are applied in order or
// dropped, never to the wrong screen and never after their screen went.
TEST_F(KeychainReads, LateAnswersAreAppliedInOrderOrDropped) {
  enum class Blocked { signInCheck, ownDevice };
  struct Case {
    const char* name;
    Blocked blocked;
    std::vector<bool> answers;
    std::function<void()> whileBlocked;
    std::optional<AppShell::Shown> shown;  // nothing: the application is gone
  };
  // Each case starts from a fresh state of its own.
  std::unique_ptr<toolkit::ProviderContainer> state;
  const std::vector<Case> cases = {
      {"a sign-in change asks again: the later answer wins", Blocked::signInCheck, {false, true},
       [&] { state->get(authLoggedInProvider).invalidate(); }, AppShell::Shown::devices},
      {"the application closes", Blocked::signInCheck, {true}, [&] { app.reset(); }, std::nullopt},
      {"the program quits", Blocked::signInCheck, {true}, [&] { stopStoredAccountReads(); },
       AppShell::Shown::loading},
      {"the device list gives way to the viewer", Blocked::ownDevice, {true},
       [&] {
         state->get(sessionConnectedProvider).set(true);
         scheduler.run_microtasks();
         ASSERT_EQ(app->shell()->shown(), AppShell::Shown::viewer);
       },
       AppShell::Shown::viewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startStoredAccountReads(&scheduler);
    state = std::make_unique<toolkit::ProviderContainer>();
    KeychainGate caseGate{std::this_thread::get_id()};
    checks = 0;
    loggedInAnswers = c.answers;
    fake->handlers.isLoggedIn = [&](const engine::IsLoggedInArgs&) -> EngineResult<bool> {
      const auto n = static_cast<std::size_t>(checks++);
      if (c.blocked == Blocked::signInCheck) caseGate.read();
      return loggedInAnswers.at(std::min(n, loggedInAnswers.size() - 1));
    };
    fake->handlers.localDeviceId = [&](const engine::LocalDeviceIdArgs&) {
      if (c.blocked == Blocked::ownDevice) caseGate.read();
      return EngineResult<std::optional<std::string>>(std::optional<std::string>("me"));
    };
    open(state.get());
    ASSERT_TRUE(settle([&] { return caseGate.reached(); }));
    ASSERT_EQ(caseGate.onTheWindowsThread, 0);
    c.whileBlocked();
    scheduler.run_microtasks();
    caseGate.open();
    ASSERT_TRUE(settle([] { return storedAccountReadsIdle(); }));
    scheduler.run_microtasks();
    if (c.shown) {
      ASSERT_TRUE(app);
      EXPECT_EQ(app->shell()->shown(), *c.shown);
    } else {
      EXPECT_FALSE(app);
    }
    app.reset();
    scheduler.run_microtasks();
    fake->handlers.isLoggedIn = nullptr;
    fake->handlers.localDeviceId = nullptr;
    state.reset();
  }
}

// At the quit the reads not yet begun are dropped and the reading thread is
// waited for, within a bound, while a read blocks on the keychain: once the
// blocked read returns, nothing more of ours runs in the engine.
TEST_F(KeychainReads, AtQuitNoQueuedReadRunsAndTheReadingThreadIsWaitedFor) {
  struct Case {
    const char* name;
    bool readEndsInTime;  // the blocked read returns within the quit's wait
  };
  const Case cases[] = {{"the blocked read returns in time: the thread is joined", true},
                        {"the blocked read outlasts the quit's wait", false}};
  std::unique_ptr<toolkit::ProviderContainer> state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startStoredAccountReads(&scheduler);
    state = std::make_unique<toolkit::ProviderContainer>();
    KeychainGate caseGate{std::this_thread::get_id()};
    std::atomic<int> caseChecks{0};
    std::atomic<int> inEngine{0};
    fake->handlers.isLoggedIn = [&](const engine::IsLoggedInArgs&) -> EngineResult<bool> {
      ++caseChecks;
      ++inEngine;
      caseGate.read();
      --inEngine;
      return true;
    };
    fake->calls = {};
    open(state.get());
    ASSERT_TRUE(settle([&] { return caseGate.reached(); }));
    ASSERT_EQ(caseGate.onTheWindowsThread, 0);
    // Queued behind the blocked read.
    auto email = readStoredEmail("http://coordinator.test");
    auto device = readLocalDeviceId("http://coordinator.test");
    if (c.readEndsInTime) {
      stopStoredAccountReads();  // the application goes
      caseGate.open();
      EXPECT_TRUE(endStoredAccountReads(std::chrono::seconds(30)));
      EXPECT_EQ(inEngine.load(), 0) << "the quit went on while a read ran in the engine";
    } else {
      EXPECT_FALSE(endStoredAccountReads(std::chrono::milliseconds(10)));
      caseGate.open();
    }
    ASSERT_TRUE(settle([] { return storedAccountReadsIdle(); }));
    scheduler.run_microtasks();
    EXPECT_EQ(caseChecks.load(), 1);
    EXPECT_TRUE(fake->calls.storedEmail.empty()) << "a read queued before the quit ran after it";
    EXPECT_TRUE(fake->calls.localDeviceId.empty()) << "a read queued before the quit ran after it";
    app.reset();
    scheduler.run_microtasks();
    fake->handlers.isLoggedIn = nullptr;
    state.reset();
  }
}

}  // namespace
}  // namespace lumaphore::app
