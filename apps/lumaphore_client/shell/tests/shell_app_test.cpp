#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumaphore/pixel_buffer/pixel_buffer.hpp"
#include "lumaphore/platform/web_auth/fake.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"
#include "shell_app.hpp"

namespace lumaphore::shell {
namespace {

using toolkit::Value;
using namespace std::chrono_literals;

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

// What happened at quit, in order, and the engine's answer to the wait.
std::vector<std::string> g_quit_steps;
std::int32_t g_sessions_ended = 1;
std::int32_t wait_for_sessions(std::uint32_t timeout_ms) {
  g_quit_steps.push_back("wait " + std::to_string(timeout_ms));
  return g_sessions_ended;
}

// The quit stops the sessions (the user interface's hook) and then waits,
// bounded, for the engine's session threads; one still ending is logged.
// The bound is the whole quit's: what the hook took (its wait for a
// keychain read still running) the engine does not get again.
TEST_F(Shell, QuitStopsTheSessionsAndThenWaitsForTheEngineWithinOneBound) {
  symbols.define("lumaphore_end_video_sessions", reinterpret_cast<void*>(&wait_for_sessions));
  const struct {
    const char* name;
    std::int32_t ended;
    std::chrono::milliseconds hook_takes;
    const char* wait;
    bool logged;
  } cases[] = {
      {"all ended", 1, 0ms, "wait 5000", false},
      {"something still ran", 0, 0ms, "wait 5000", true},
      {"the hook waited for a keychain read", 1, 1000ms, "wait 4000", false},
      {"the hook took the whole bound", 1, 7000ms, "wait 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    ShellServices services{
        activity, opener, registrar, symbols, [this](std::string_view l) { logged.emplace_back(l); }, {"1", "1"}};
    services.now = [clock] { return *clock; };
    shell = std::make_unique<ShellApp>(std::move(services));
    logged.clear();
    g_quit_steps.clear();
    g_sessions_ended = c.ended;
    g_host = nullptr;
    shell->launch(&remember_host);
    ASSERT_NE(g_host, nullptr);
    g_host->before_quit = [clock, takes = c.hook_takes] {
      g_quit_steps.push_back("stop sessions");
      *clock += takes;
    };
    logged.clear();
    shell->will_terminate();
    EXPECT_EQ(g_quit_steps, (std::vector<std::string>{"stop sessions", c.wait}));
    EXPECT_EQ(logged.size(), c.logged ? 1u : 0u);
    shell->will_terminate();
    EXPECT_EQ(g_quit_steps.size(), 2u);
  }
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

namespace lumaphore::shell {
namespace {

// An engine whose decoding thread streams pictures through the publisher
// the shell registered, before, during and after the quit.
struct StreamingEngine {
  static inline std::atomic<void (*)(LumaphorePixelBuffer*)> publisher{nullptr};
  static inline std::atomic<int> ended{0};
  static void register_publisher(void (*p)(LumaphorePixelBuffer*)) { publisher = p; }
  static std::int32_t end_sessions(std::uint32_t) {
    ended++;
    return 1;
  }
};

// The user closes the window while the picture streams, again and again:
// the quit ends the engine's sessions, and nothing the decoding thread
// reaches (the plug-in, its texture, the scheduler it queues notices on) is
// freed under it. Under AddressSanitizer a use after free shows here.
TEST_F(Shell, ClosingTheWindowWhileThePictureStreamsEndsCleanly) {
  symbols.define("lumaphore_register_texture_publisher", reinterpret_cast<void*>(&StreamingEngine::register_publisher));
  symbols.define("lumaphore_end_video_sessions", reinterpret_cast<void*>(&StreamingEngine::end_sessions));
  QApplication::setQuitOnLastWindowClosed(AppDelegate::should_terminate_after_last_window_closed());
  const auto live_before = pixel_buffer::live_pixel_buffers();
  constexpr int kRounds = 20;
  constexpr int kPicturesBeforeClosing = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    StreamingEngine::ended = 0;
    auto app = std::make_unique<ShellApp>(ShellServices{activity, opener, registrar, symbols, {}, {"1", "1"}});
    auto quitting = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&app] { app->will_terminate(); });
    app->launch(nullptr);
    auto texture = toolkit::MethodChannel(app->messenger(), kVideoTextureChannel).invoke("createTexture");

    std::atomic<bool> decoding{true};
    std::atomic<int> published{0};
    std::thread decoder([&] {
      pixel_buffer::PixelBufferPool pool(32, 16);
      while (decoding) {
        if (auto publish = StreamingEngine::publisher.load()) publish(pool.acquire().release());
        published++;
        std::this_thread::yield();
      }
    });
    // Closed once the texture is there and pictures stream (their notices
    // queued in the loop as it ends).
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (texture.is_ready() && published.load() >= kPicturesBeforeClosing) {
        closer.stop();
        app->window()->close();
      }
    });
    closer.start(0);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    watchdog.start(20000);
    EXPECT_EQ(QApplication::exec(), 0);
    QObject::disconnect(quitting);
    EXPECT_EQ(StreamingEngine::ended.load(), 1);

    // The program's own end: the shell goes while the decoder still runs.
    app->keep_scheduler_for_process();
    app.reset();
    const int after = published.load();
    while (published.load() < after + kPicturesBeforeClosing) std::this_thread::yield();
    decoding = false;
    decoder.join();
    QApplication::processEvents();
  }
  EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
}

}  // namespace
}  // namespace lumaphore::shell
