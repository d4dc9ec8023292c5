#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <thread>

#include "lumaphore/platform/web_auth/fake.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"
#include "shell_app.hpp"

namespace lumaphore::shell {
namespace {

using toolkit::Value;

struct Shell : ::testing::Test, toolkit::testing::WithQtApplication {
  platform::activity::FakeProcessActivity activity;
  platform::url_opener::FakeUrlOpener opener;
  platform::web_auth::FakeSchemeRegistrar registrar;
  platform::symbols::FakeSymbolResolver symbols;
  std::vector<std::string> logged;
  std::unique_ptr<ShellApp> shell = std::make_unique<ShellApp>(ShellServices{
      activity, opener, registrar, symbols, [this](std::string_view l) { logged.emplace_back(l); }, {"1.2.3", "9"}});

  // Runs the event loop until `done` or a second passes.
  template <class F>
  void spin_until(F done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }
  toolkit::Future<toolkit::MethodResponse> send(const char* channel, const char* method, Value args = {}) {
    return toolkit::MethodChannel(shell->messenger(), channel).invoke(method, std::move(args));
  }
};

UiHost* g_host = nullptr;
void remember_host(UiHost* host) { g_host = host; }

TEST_F(Shell, LaunchRegistersEverythingInOrderAndStartsTheUserInterface) {
  g_host = nullptr;
  shell->launch(&remember_host);
  EXPECT_EQ(shell->registered(), (std::vector<std::string>{"window_manager", "lumaphore/web_auth",
                                                           "lumaphore/video_texture", "lumaphore/app_info"}));
  ASSERT_NE(g_host, nullptr);
  EXPECT_NE(g_host->content, nullptr);
  EXPECT_EQ(g_host->messenger, &shell->messenger());
  EXPECT_NE(g_host->textures, nullptr);
  EXPECT_NE(g_host->window, nullptr);
  EXPECT_NE(g_host->lifecycle, nullptr);
  ASSERT_EQ(activity.begun().size(), 1u);
  EXPECT_EQ(activity.begun()[0].options, 0xFF00FFFFFFULL);
  EXPECT_EQ(activity.begun()[0].reason, "Lumaphore low-latency remote desktop streaming");
  // The engine's exports are missing here: logged, and the channel still answers.
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Lumaphore: lumaphore_register_texture_publisher not found — video will not render"});
  auto version = send("lumaphore/app_info", "appVersion");
  auto texture = send("lumaphore/video_texture", "createTexture");
  spin_until([&] { return version.is_ready() && texture.is_ready(); });
  ASSERT_TRUE(version.is_ready() && texture.is_ready());
  EXPECT_EQ(*version.value(), Value("1.2.3 (9)"));
  EXPECT_GE(*texture.value()->as_integer(), 0);

  bool quit_hook = false;
  g_host->before_quit = [&quit_hook] { quit_hook = true; };
  shell->will_terminate();
  EXPECT_TRUE(quit_hook);
  EXPECT_EQ(activity.ended().size(), 1u);
  shell->will_terminate();
  EXPECT_EQ(activity.ended().size(), 1u);
}

TEST_F(Shell, TheNoticeCancelsAPendingSignInAndCallbacksComeThroughMessages) {
  shell->launch(nullptr);
  auto* notice = shell->window()->findChild<QWidget*>("webSignInNotice");
  auto* cancel = shell->window()->findChild<QPushButton*>("webSignInCancel");
  ASSERT_TRUE(notice && cancel);
  EXPECT_TRUE(notice->isHidden());

  const Value args(toolkit::ValueMap{{Value("url"), Value("https://coordinator.example/start")},
                                     {Value("callbackScheme"), Value("lumaphore-client")}});
  auto first = send("lumaphore/web_auth", "authenticate", args);
  spin_until([&] { return shell->sign_in_pending(); });
  ASSERT_TRUE(shell->sign_in_pending());
  EXPECT_FALSE(notice->isHidden());
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://coordinator.example/start"});
  cancel->click();
  spin_until([&] { return first.is_ready(); });
  ASSERT_TRUE(first.is_ready());
  EXPECT_EQ(*first.value(), Value());
  EXPECT_TRUE(notice->isHidden());

  // No sign-in pending: a callback is ignored, and not written anywhere.
  shell->take_instance_message("lumaphore-client://cb?code=secret");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged.back().find("secret"), std::string::npos);

  auto second = send("lumaphore/web_auth", "authenticate", args);
  spin_until([&] { return shell->sign_in_pending(); });
  shell->take_instance_message("LUMAPHORE-CLIENT://cb?code=ok");
  spin_until([&] { return second.is_ready(); });
  ASSERT_TRUE(second.is_ready());
  EXPECT_EQ(*second.value(), Value("LUMAPHORE-CLIENT://cb?code=ok"));
  EXPECT_FALSE(shell->window()->isHidden());
}

TEST_F(Shell, ClosingTheMainWindowEndsTheApplicationAndItsActivity) {
  shell->launch(nullptr);
  auto connection = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] { shell->will_terminate(); });
  QApplication::setQuitOnLastWindowClosed(AppDelegate::should_terminate_after_last_window_closed());
  QTimer::singleShot(0, shell->window(), [this] { shell->window()->close(); });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  watchdog.start(5000);
  EXPECT_EQ(QApplication::exec(), 0);
  QObject::disconnect(connection);
  EXPECT_EQ(activity.ended().size(), 1u);
}

}  // namespace
}  // namespace lumaphore::shell

namespace lumaphore::shell {
namespace {

// A screen that, like the viewer, uses the window manager as it goes.
class LeavesFullScreenOnTheWayOut : public QWidget {
 public:
  LeavesFullScreenOnTheWayOut(toolkit::WindowManager* window, bool* left, QWidget* parent)
      : QWidget(parent), window_(window), left_(left) {}
  ~LeavesFullScreenOnTheWayOut() override {
    *left_ = window_->set_full_screen(false).is_ready();
  }

 private:
  toolkit::WindowManager* window_;
  bool* left_;
};

bool g_left_full_screen = false;
void screen_using_the_window(UiHost* host) {
  new LeavesFullScreenOnTheWayOut(host->window, &g_left_full_screen, host->content);
}

TEST_F(Shell, TheUserInterfaceGoesBeforeTheWindowAndTheServicesItUses) {
  g_left_full_screen = false;
  shell->launch(&screen_using_the_window);
  shell.reset();
  EXPECT_TRUE(g_left_full_screen);
}

}  // namespace
}  // namespace lumaphore::shell

namespace lumaphore::shell {
namespace {

toolkit::Scheduler* g_scheduler = nullptr;
void remember_scheduler(UiHost* host) { g_scheduler = host->scheduler; }

TEST_F(Shell, TheSchedulerOutlivesTheShellWhenKeptForTheProcess) {
  // An engine thread still answering after the window went wakes the event
  // loop through the scheduler.
  shell->launch(&remember_scheduler);
  shell->keep_scheduler_for_process();
  shell.reset();
  bool ran = false;
  std::thread engine_thread([] { g_scheduler->post([] {}); });
  engine_thread.join();
  g_scheduler->post([&ran] { ran = true; });
  spin_until([&ran] { return ran; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace lumaphore::shell
