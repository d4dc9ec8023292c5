// The whole viewer under the offscreen platform with the fake engine: colour
// bars fed into the texture are shown with the host pointer on top (also at
// device pixel ratio 2, in a process of its own); the status box and its
// retry button while there is no picture; the host's pointer only over the
// picture; taps on the content; the toolbar's clipboard send; toolbar
// buttons that stay in place as the first picture arrives; the input-method
// control of sessions one after another; the engine's keyboard capture
// switched off while a page, dialog, sheet or window covers the viewer.

#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest/qtestkeyboard.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/providers/video_providers.hpp"
#include "lumaphore/app/features/settings/settings_screen.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/app/features/viewer/remote_screen.hpp"
#include "lumaphore/app/features/viewer/viewer_screen.hpp"
#include "lumaphore/app/features/viewer/viewer_toolbar.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/toolkit/screenshot.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/window.hpp"
#include "lumaphore/ui/ime_toolbar.hpp"
#include "viewer_test_support.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;
using engine::EngineResult;

extern "C" char** environ;

// The pixel ratio the end-to-end test runs at: 1, or what the process that
// started this one asked for.
double expectedPixelRatio() {
  const char* wanted = std::getenv("LUMAPHORE_TEST_PIXEL_RATIO");
  return wanted ? std::atof(wanted) : 1.0;
}

const QColor kBars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue, Qt::black};

class Viewer : public testing::ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    resetHostCursorForTests();
    resetDesktopKeyboardHandlerForTests();
    // Colour bars, 8 bars of 20 pixels, BGRA.
    pixels.resize(160 * 90 * 4);
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 160; ++x) {
        const QColor c = kBars[x / 20];
        auto* p = &pixels[(y * 160 + x) * 4];
        p[0] = static_cast<std::uint8_t>(c.blue());
        p[1] = static_cast<std::uint8_t>(c.green());
        p[2] = static_cast<std::uint8_t>(c.red());
        p[3] = 255;
      }
    source->store(toolkit::TextureFrame::wrap(pixels.data(), 160, 90, 160 * 4));
    textureId = textures.register_texture(source);
    channel.set_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
      if (call.method == "createTexture") {
        result.success(toolkit::Value(textureId));
      } else {
        result.success();
      }
    });
    fake->handlers.videoFramesPublished = [this] { return EngineResult<std::uint64_t>(published); };
    fake->handlers.videoFrameSize = [] {
      return EngineResult<std::optional<engine::VideoFrameSize>>(engine::VideoFrameSize{160, 90});
    };
    desktopSessionActive().set(true);
  }
  void TearDown() override {
    resetHostCursorForTests();
    resetDesktopKeyboardHandlerForTests();
    ViewerTest::TearDown();
  }
  std::unique_ptr<ViewerShell> open() {
    ViewerEnv env{&scheduler, &providers, &messenger, &textures, &window, nullptr, {}};
    auto shell = std::make_unique<ViewerShell>(env);
    shell->resize(640, 360);
    shell->setAttribute(Qt::WA_DontShowOnScreen);
    shell->show();
    scheduler.run_microtasks();
    return shell;
  }

  toolkit::ProviderContainer providers;
  toolkit::Messenger messenger{scheduler};
  toolkit::MethodChannel channel{messenger, VideoTexturePlatform::kChannel};
  toolkit::TextureRegistry textures;
  toolkit::FakeWindowManager window;
  std::shared_ptr<toolkit::LatestFrameSource> source = std::make_shared<toolkit::LatestFrameSource>();
  std::vector<std::uint8_t> pixels;
  toolkit::TextureId textureId = 0;
  std::uint64_t published = 0;
};

TEST_F(Viewer, ShowsTheColourBarsWithTheHostPointerOnTop) {
  auto shell = open();
  const double dpr = shell->devicePixelRatioF();
  ASSERT_EQ(dpr, expectedPixelRatio());
  EXPECT_EQ(shell->screen()->statusText(), "화면 스트림 연결 중…");
  EXPECT_EQ(window.full_screen_requests, (std::vector<bool>{true}));
  published = 1;
  scheduler.advance(500ms);
  ASSERT_EQ(providers.get(videoStreamStatusProvider).value(), VideoStreamStatus::streaming);
  hostCursor().onFrame(engine::HostCursorFrame{engine::HostCursorShape{1, std::nullopt, 12, 19, 0, 0},
                                               engine::HostCursorPosition{0.5, 0.5, true}});
  scheduler.advance(250ms);
  const QImage picture = toolkit::grab_widget(*shell);
  ASSERT_EQ(picture.size(), QSize(640, 360) * dpr);
  // Sampled at logical points, read at the physical pixel under them.
  const auto at = [&](double x, double y) { return picture.pixelColor(int(x * dpr), int(y * dpr)); };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const QColor seen = at(40 + 80 * i, 300);
    EXPECT_NEAR(seen.red(), kBars[i].red(), 8);
    EXPECT_NEAR(seen.green(), kBars[i].green(), 8);
    EXPECT_NEAR(seen.blue(), kBars[i].blue(), 8);
  }
  // The arrow's tip at the centre, over the magenta bar, at its logical size.
  EXPECT_EQ(at(322, 190), QColor(Qt::black));
  EXPECT_EQ(at(323, 187), QColor(Qt::black));
  EXPECT_NE(at(330, 175), QColor(Qt::black));
  EXPECT_NE(at(318, 178), QColor(Qt::black));
  EXPECT_NE(at(322, 205), QColor(Qt::black));
  // The viewport went to the engine after 500 ms, in physical pixels.
  ASSERT_FALSE(fake->calls.sendViewport.empty());
  EXPECT_EQ(fake->calls.sendViewport.back().width, 640u * dpr);
  EXPECT_EQ(fake->calls.sendViewport.back().height, 360u * dpr);
  EXPECT_EQ(fake->calls.sendViewport.back().scale, 100u * dpr);
}

// The same viewer in a process whose screens have a pixel ratio of 2 (Qt
// fixes the ratio when the application starts).
TEST(ViewerAtPixelRatioTwo, ShowsTheColourBarsWithTheHostPointerOnTop) {
  if (std::getenv("LUMAPHORE_TEST_PIXEL_RATIO")) GTEST_SKIP() << "already the child";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("QT_SCALE_FACTOR=", 0) == 0 || entry.rfind("GTEST_", 0) == 0) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("QT_SCALE_FACTOR=2");
  env.emplace_back("LUMAPHORE_TEST_PIXEL_RATIO=2");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=Viewer.ShowsTheColourBarsWithTheHostPointerOnTop";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child did not finish within 120 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Viewer, StatusBoxWithRetryWhenFailed) {
  textureId = -1;
  auto shell = open();
  EXPECT_EQ(providers.get(videoStreamStatusProvider).value(), VideoStreamStatus::failed);
  EXPECT_EQ(shell->screen()->statusText(), "연결을 시작하지 못했습니다: Failed to create video texture");
  // The retry action was not published (no texture): no button.
  EXPECT_EQ(shell->screen()->retryButton(), nullptr);
}

TEST_F(Viewer, RetryButtonAfterGivingUp) {
  auto shell = open();
  fake->handlers.videoSessionState = [] { return EngineResult<engine::VideoSessionState>(engine::VideoSessionState::ended); };
  scheduler.advance(500ms + 1s + 500ms + 3s + 500ms + 6s + 500ms);
  ASSERT_EQ(providers.get(videoStreamStatusProvider).value(), VideoStreamStatus::failed);
  auto* retry = shell->screen()->retryButton();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->objectName(), "video-retry");
  retry->click();
  EXPECT_EQ(shell->screen()->statusText(), "연결이 끊겨 다시 연결하는 중… (1/3)");
}

// The host's pointer shape belongs to the picture. Over the status and error
// screens the pointer is the normal arrow (also over the retry button) and
// the host's shape is not drawn, even when the host sends a new one then;
// once the picture is back, the host's latest shape is drawn over it again
// in place of the hidden local pointer.
TEST_F(Viewer, TheHostPointerOnlyOverThePicture) {
  const auto png = [](QColor colour) {
    QImage image(12, 19, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  const auto hostShape = [&](std::int64_t id, QColor colour) {
    hostCursor().onFrame(engine::HostCursorFrame{engine::HostCursorShape{id, png(colour), 12, 19, 0, 0},
                                                 engine::HostCursorPosition{0.5, 0.5, true}});
  };
  auto shell = open();
  auto* remote = shell->screen()->remoteScreen();
  auto* overlay = remote->findChild<QWidget*>(QStringLiteral("host-cursor"));
  ASSERT_NE(overlay, nullptr);
  // Inside the drawn pointer, which has its tip at the centre of the area.
  const auto drawnAtPointer = [&] {
    const QImage picture = toolkit::grab_widget(*shell);
    const double dpr = shell->devicePixelRatioF();
    const QPoint at = remote->mapTo(shell.get(), remote->rect().center()) + QPoint(5, 8);
    return picture.pixelColor(int(at.x() * dpr), int(at.y() * dpr));
  };
  const auto pointerOver = [](QWidget* w) { return w->cursor().shape(); };  // set or inherited

  struct Step {
    const char* name;
    std::function<void()> act;
    bool picture;
    std::optional<QColor> drawn;  // the host shape's colour at the pointer, if drawn
  };
  const std::vector<Step> steps = {
      {"connecting, a shape arrives", [&] { hostShape(1, Qt::red); }, false, std::nullopt},
      {"the picture shows the host's shape",
       [&] {
         published = 1;
         scheduler.advance(500ms);
       },
       true, QColor(Qt::red)},
      {"the session is lost and given up",
       [&] {
         fake->handlers.videoSessionState = [] {
           return EngineResult<engine::VideoSessionState>(engine::VideoSessionState::ended);
         };
         scheduler.advance(500ms + 1s + 500ms + 3s + 500ms + 6s + 500ms);
         ASSERT_NE(shell->screen()->retryButton(), nullptr);
       },
       false, std::nullopt},
      {"a new shape while the error screen shows", [&] { hostShape(2, Qt::green); }, false, std::nullopt},
      {"the picture is back after a retry",
       [&] {
         fake->handlers.videoSessionState = nullptr;
         shell->screen()->retryButton()->click();
         scheduler.advance(1s + 500ms);  // the first reconnect's delay, then the new session
         published = 2;
         scheduler.advance(500ms);
       },
       true, QColor(Qt::green)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ASSERT_EQ(providers.get(videoStreamStatusProvider).value() == VideoStreamStatus::streaming, step.picture);
    EXPECT_EQ(overlay->isVisible(), step.picture);
    EXPECT_EQ(pointerOver(remote->capture()), step.picture ? Qt::BlankCursor : Qt::ArrowCursor);
    if (auto* retry = shell->screen()->retryButton()) {
      EXPECT_EQ(pointerOver(retry), Qt::ArrowCursor);
    }
    if (auto* status = remote->findChild<QWidget*>(QStringLiteral("video-status"))) {
      EXPECT_EQ(pointerOver(status), Qt::ArrowCursor);
    }
    const QColor seen = drawnAtPointer();
    if (step.drawn) {
      EXPECT_EQ(seen, *step.drawn);
    } else {
      EXPECT_NE(seen, QColor(Qt::red));
      EXPECT_NE(seen, QColor(Qt::green));
    }
  }
}

TEST_F(Viewer, ALaterSessionFailingBeforeItsTextureOffersNoRetryOfTheEarlierOne) {
  auto first = open();
  ASSERT_TRUE(providers.get(videoRetryProvider).value());
  first.reset();
  scheduler.run_microtasks();
  textureId = -1;  // the next viewer fails before its texture exists
  auto second = open();
  ASSERT_EQ(providers.get(videoStreamStatusProvider).value(), VideoStreamStatus::failed);
  EXPECT_FALSE(providers.get(videoRetryProvider).value());
  EXPECT_EQ(second->screen()->retryButton(), nullptr);
}

// A renewal publishes the new control address and the new grant; the viewer
// restarts the session once for the renewal, and once more only when the
// parameters the shell derives from the new grant differ from the renewal's.
TEST_F(Viewer, RenewalWithANewControlAddressStartsTheSessionOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> mediaAddr;
    std::size_t extraStarts;
    std::optional<std::string> lastMediaAddr;
  };
  const Case cases[] = {
      {"grant with a media address", "10.0.0.9:9848", 1, "10.0.0.9:9848"},
      {"grant without one (derived from the control address)", std::nullopt, 2, "10.0.0.9:9848"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->calls.startVideoSession.clear();
    engine::ConnectDto first{"10.0.0.1:9847", "10.0.0.1:9848", engine::SignalingModeDto::lanDirect, "host-1", "aa"};
    providers.get(hostAddrProvider).set(first.control_addr);
    providers.get(sessionConnectProvider).set(first);
    auto state = engine::VideoSessionState::running;
    fake->handlers.videoSessionState = [&state] { return EngineResult<engine::VideoSessionState>(state); };
    const engine::ConnectDto renewed{"10.0.0.9:9847", c.mediaAddr, engine::SignalingModeDto::lanDirect, "host-1", "bb"};
    fake->handlers.requestSessionConnect = [&renewed](const engine::RequestSessionConnectArgs&) {
      return toolkit::Future<EngineResult<engine::ConnectDto>>::ready(EngineResult<engine::ConnectDto>(renewed));
    };
    auto shell = open();
    ASSERT_EQ(fake->calls.startVideoSession.size(), 1u);
    state = engine::VideoSessionState::ended;
    scheduler.advance(500ms);
    state = engine::VideoSessionState::running;
    scheduler.advance(1s);
    scheduler.run_microtasks();
    EXPECT_EQ(fake->calls.startVideoSession.size(), 1u + c.extraStarts);
    EXPECT_EQ(fake->calls.startVideoSession.back().mediaAddr, c.lastMediaAddr);
    EXPECT_EQ(fake->calls.startVideoSession.back().sessionKey, "bb");
    shell.reset();
    scheduler.run_microtasks();
  }
}

TEST_F(Viewer, TapOnTheContentTakesTheFocusFromWhateverHoldsIt) {
  auto shell = open();
  QApplication::setActiveWindow(shell.get());
  auto* layer = shell->screen()->shortcutLayer();
  EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(layer));
  auto* field = new QLineEdit(shell->screen()->layoutChrome());
  field->show();
  QWidget* content = shell->screen()->remoteScreen()->content();
  ASSERT_NE(content, nullptr);
  const auto click = [&](QPoint from, QPoint to, Qt::MouseButton button) {
    QWidget* target = content->childAt(from);
    if (!target) target = content;
    const QPoint local = target->mapFrom(content, from);
    const QPoint localTo = target->mapFrom(content, to);
    QMouseEvent press(QEvent::MouseButtonPress, local, target->mapToGlobal(local), button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, localTo, target->mapToGlobal(localTo), button, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
  };
  struct Case {
    const char* name;
    QPoint from, to;
    Qt::MouseButton button;
    bool tap;
  };
  const std::vector<Case> cases = {
      {"a tap on the status box", {100, 100}, {104, 103}, Qt::LeftButton, true},
      {"a drag is not a tap", {100, 100}, {160, 100}, Qt::LeftButton, false},
      {"a secondary click is not a tap", {100, 100}, {100, 100}, Qt::RightButton, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    field->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), field);
    fake->calls.sendMouseEvent.clear();
    click(c.from, c.to, c.button);
    EXPECT_EQ(field->hasFocus(), !c.tap);
    if (c.tap) {
      EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(layer));
    }
    // The pointer went to the host all the same.
    ASSERT_EQ(fake->calls.sendMouseEvent.size(), 2u);
    EXPECT_EQ(fake->calls.sendMouseEvent[0].kind, "button_down");
    EXPECT_EQ(fake->calls.sendMouseEvent[1].kind, "button_up");
  }
  // The picture hears taps as well.
  published = 1;
  scheduler.advance(500ms);
  content = shell->screen()->remoteScreen()->content();
  field->setFocus();
  click({320, 180}, {320, 180}, Qt::LeftButton);
  EXPECT_FALSE(field->hasFocus());
}

// A mouse moved without a button over the status box and over the picture:
// each move goes to the deepest widget under the pointer, as the window
// system's would, and must reach the host as a move at that point.
TEST_F(Viewer, HoverOverTheStackedChildrenMovesTheHostPointer) {
  auto shell = open();
  auto* capture = shell->screen()->remoteScreen()->capture();
  const auto hover = [&](QPoint at) {
    QWidget* target = shell->childAt(at);
    EXPECT_NE(target, nullptr);
    if (!target) return;
    EXPECT_TRUE(capture->isAncestorOf(target)) << "the move should land inside the capture";
    EXPECT_NE(target, capture) << "the move should land on a widget stacked inside the capture";
    const QPoint local = target->mapFrom(shell.get(), at);
    QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
  };
  const auto expected = [&](QPoint at) {
    const QPointF p = capture->mapFrom(shell.get(), at);
    return QPointF(p.x() / capture->width(), p.y() / capture->height());
  };
  struct Case {
    const char* name;
    bool picture;
    std::vector<QPoint> path;
  };
  const std::vector<Case> cases = {
      {"over the status box and its text", false, {{160, 200}, {320, 180}, {330, 190}}},
      {"over the picture", true, {{160, 200}, {480, 270}, {481, 271}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.picture) {
      published = 1;
      scheduler.advance(500ms);
      ASSERT_EQ(providers.get(videoStreamStatusProvider).value(), VideoStreamStatus::streaming);
    }
    fake->calls.sendMouseEvent.clear();
    for (const QPoint& at : c.path) hover(at);
    ASSERT_EQ(fake->calls.sendMouseEvent.size(), c.path.size());
    for (std::size_t i = 0; i < c.path.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& sent = fake->calls.sendMouseEvent[i];
      EXPECT_EQ(sent.kind, "move");
      EXPECT_NEAR(sent.x, expected(c.path[i]).x(), 1e-9);
      EXPECT_NEAR(sent.y, expected(c.path[i]).y(), 1e-9);
    }
  }
}

TEST_F(Viewer, SettingsOpenedFromTheToolbarTakesTheKeysUntilClosed) {
  installDesktopKeyboardHandler(nullptr);
  QLineEdit* field = nullptr;
  ViewerEnv env{&scheduler, &providers, &messenger, &textures, &window, nullptr, [&]() -> QWidget* {
                  field = new QLineEdit;
                  return field;
                }};
  toolkit::PageStack stack;
  auto* shell = new ViewerShell(env);
  stack.set_root(shell);
  stack.resize(640, 360);
  stack.setAttribute(Qt::WA_DontShowOnScreen);
  stack.show();
  scheduler.run_microtasks();
  auto* viewer = shell->screen();
  // "a" (XKB keycode 38) pressed and released on `to`.
  const auto type = [](QWidget* to) {
    for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
      QCoreApplication::sendEvent(to, &event);
    }
  };
  type(viewer);
  EXPECT_EQ(fake->calls.sendKeyEvent.size(), 2u);
  // Shift (XKB keycode 50) is held for the host as the settings open: let go there.
  QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 0, 0, QString());
  QCoreApplication::sendEvent(viewer, &shift);
  viewer->layoutChrome()->button("open-settings")->click();
  ASSERT_NE(field, nullptr);
  ASSERT_EQ(stack.top(), field);
  ASSERT_EQ(fake->calls.sendKeyEvent.size(), 4u);
  EXPECT_EQ(fake->calls.sendKeyEvent[3].usbHidUsage, 0x000700E1u);
  EXPECT_FALSE(fake->calls.sendKeyEvent[3].down);
  type(field);
  EXPECT_EQ(field->text(), "a");
  EXPECT_EQ(fake->calls.sendKeyEvent.size(), 4u);
  stack.pop();
  type(viewer);
  EXPECT_EQ(fake->calls.sendKeyEvent.size(), 6u);
}

TEST_F(Viewer, SendClipboardFromTheToolbarShowsWhatHappened) {
  auto shell = open();
  toolkit::SnackBars bars(shell.get(), scheduler);
  clipboardSyncEnabled().set(false);  // the toolbar's send ignores the switch
  std::optional<std::string> refusal;
  fake->handlers.sendClipboard = [&](const engine::SendClipboardArgs&) {
    return refusal ? engine::FakeEngineApi::fails<void>(engine::EngineError::engine_text(*refusal))
                   : engine::FakeEngineApi::ready();
  };
  struct Case {
    const char* name;
    QString clipboard;
    std::optional<std::string> refusal;
    QString notice;
  };
  const std::vector<Case> cases = {
      {"new text", QStringLiteral("toolbar send one"), std::nullopt,
       QStringLiteral("클립보드를 호스트에 붙여넣을 수 있습니다")},
      {"the same text again", QStringLiteral("toolbar send one"), std::nullopt,
       QStringLiteral("보낼 새 텍스트가 없습니다")},
      {"an empty clipboard", QString(), std::nullopt, QStringLiteral("보낼 새 텍스트가 없습니다")},
      {"the engine refuses", QStringLiteral("toolbar send two"), "control session not ready",
       QStringLiteral("클립보드 전송 실패: control session not ready")},
  };
  auto* button = shell->screen()->layoutChrome()->button("send-clipboard");
  ASSERT_NE(button, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QGuiApplication::clipboard()->setText(c.clipboard);
    refusal = c.refusal;
    bars.hide();
    button->click();
    scheduler.run_microtasks();
    EXPECT_EQ(bars.current_text(), c.notice);
  }
  ASSERT_EQ(fake->calls.sendClipboard.size(), 2u);
  EXPECT_EQ(fake->calls.sendClipboard[0].text, "toolbar send one");
  EXPECT_EQ(fake->calls.sendClipboard[1].text, "toolbar send two");
}

// A pointer resting on a toolbar button while the picture arrives stays on it.
TEST_F(Viewer, ToolbarButtonsStayInPlaceWhenTheFirstPictureArrives) {
  auto shell = open();
  auto* toolbar = shell->screen()->layoutChrome()->toolbar();
  const auto places = [&] {
    std::map<std::string, std::string> out;  // key -> "x,y wxh" in the window
    for (auto* b : toolbar->findChildren<QAbstractButton*>()) {
      if (!b->isVisible()) continue;
      const QPoint at = b->mapTo(shell.get(), QPoint());
      out[b->objectName().toStdString()] =
          QStringLiteral("%1,%2 %3x%4").arg(at.x()).arg(at.y()).arg(b->width()).arg(b->height()).toStdString();
    }
    return out;
  };
  const auto before = places();
  ASSERT_TRUE(before.contains("disconnect"));
  ASSERT_FALSE(before.contains("toggle-connection-stats"));
  published = 1;
  scheduler.advance(500ms);
  ASSERT_EQ(providers.get(videoStreamStatusProvider).value(), VideoStreamStatus::streaming);
  auto after = places();
  EXPECT_TRUE(after.erase("toggle-connection-stats"));  // shown with the picture, in its kept place
  EXPECT_EQ(after, before);
}

// The engine's keyboard capture (its grab of the whole keyboard) may forward
// only while the session's own screen is in front: the settings page opened
// from the toolbar, its approval dialog, the layout picker, a modal window
// and the application going to the background each switch it off, so that
// what is typed there stays there; closing them switches it on again. The
// engine is told only when the answer changes.
TEST_F(Viewer, KeyboardForwardingOnlyWhileTheViewerIsInFront) {
  toolkit::FakeLifecycle lifecycle;
  desktopSessionActive().set(false);
  installDesktopKeyboardHandler(&lifecycle);
  desktopSessionActive().set(true);  // as the device list does, before the viewer is shown
  QWidget app;
  app.resize(800, 600);
  app.setAttribute(Qt::WA_DontShowOnScreen);
  auto* stack = new toolkit::PageStack;
  auto* column = new QVBoxLayout(&app);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(stack);
  ViewerEnv env{&scheduler, &providers, &messenger, &textures, &window, &lifecycle, {}};
  env.settingsPage = [this] { return new SettingsScreen(SettingsEnv{&scheduler, &providers, &messenger}); };
  stack->set_root(new ViewerShell(env));
  const auto told = [&] {
    std::vector<bool> out;
    for (const auto& c : fake->calls.setKeyboardForwarding) out.push_back(c.enabled);
    return out;
  };
  const auto settle = [&] {
    scheduler.run_microtasks();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  const auto shown = [&](const char* key) -> QWidget* {
    for (auto* w : app.findChildren<QWidget*>(QString::fromLatin1(key))) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  };
  const auto click = [&](const char* key) {
    auto* button = qobject_cast<QAbstractButton*>(shown(key));
    ASSERT_NE(button, nullptr) << key;
    button->click();
    settle();
  };
  std::optional<toolkit::Overlay<QString>> picker;
  QDialog modal(&app);
  modal.setModal(true);
  modal.setAttribute(Qt::WA_DontShowOnScreen);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool forwarding;
  };
  const std::vector<Step> steps = {
      {"the viewer shown",
       [&] {
         app.show();
         QApplication::setActiveWindow(&app);
         settle();
       },
       true},
      {"the settings page opened with the toolbar's gear", [&] { click("open-settings"); }, false},
      {"the approval dialog opened on it, its code typed",
       [&] {
         click("pair-approve");
         auto* code = qobject_cast<QLineEdit*>(shown("pair-approve-code"));
         ASSERT_NE(code, nullptr);
         QTest::keyClicks(code, QStringLiteral("abcd12"));
         EXPECT_EQ(code->text(), QStringLiteral("abcd12"));
         EXPECT_TRUE(fake->calls.sendKeyEvent.empty());
       },
       false},
      {"the dialog closed with Escape",
       [&] {
         QTest::keyClick(shown("pair-approve-code"), Qt::Key_Escape);
         settle();
         EXPECT_EQ(shown("pair-approve-dialog"), nullptr);
       },
       false},
      {"back to the session", [&] { click("settings-back"); }, true},
      {"the layout picker over the viewer",
       [&] { picker = app.findChild<ui::ImeToolbar*>(QStringLiteral("ime-toolbar"))->showLayoutPicker(); }, false},
      {"the picker closed",
       [&] {
         picker->close();
         settle();
       },
       true},
      {"a modal window", [&] { modal.show(); }, false},
      {"the modal window closed", [&] { modal.hide(); }, true},
      {"the application in the background", [&] { lifecycle.set(toolkit::LifecycleState::inactive); }, false},
      {"the settings page opened meanwhile", [&] { click("open-settings"); }, false},
      {"the application in front, the page still open",
       [&] { lifecycle.set(toolkit::LifecycleState::resumed); },
       false},
      {"back to the session again", [&] { click("settings-back"); }, true},
  };
  ASSERT_FALSE(told().empty());
  EXPECT_FALSE(told().back()) << "switched on before the viewer is shown";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = told();
    step.act();
    const auto after = told();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), step.forwarding);
    if (step.forwarding == before.back()) {
      // Where only the lifecycle changed, the engine is told as it always was.
      EXPECT_LE(after.size(), before.size() + 1);
    } else {
      EXPECT_EQ(after.size(), before.size() + 1) << "told once of the change";
    }
  }
  app.hide();
}

// Sessions one after another, each with a host of its own that starts in
// English (as the development stack's hosts do); the first is left in Korean.
// Each session's input-method control starts from English; a tap toggles the
// host, a choice in the layout picker sets the chosen layout, and the control
// shows each state the host answers.
TEST_F(Viewer, InputMethodControlStartsEachSessionFromItsOwnHost) {
  std::string host;  // the current session's host's layout
  fake->handlers.sendImeCommand = [&](const engine::SendImeCommandArgs& a) {
    if (a.command == "toggle") host = host == "english" ? "korean" : "english";
    if (a.command.starts_with("set:")) host = a.command.substr(4);
    fake->streams.imeStateStream.add(host);  // the host's answer, as the engine hands it on
    return engine::FakeEngineApi::ready();
  };
  const auto tap = [](QWidget* w) {
    const QPointF at = QRectF(w->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
  };
  struct Act {
    const char* picked;  // a row of the layout picker; null: a tap on the control
    std::string sent;
    QString shown;
  };
  const QString A = QStringLiteral("A"), Han = QStringLiteral("한");
  struct Session {
    const char* name;
    std::vector<Act> acts;
  };
  const std::vector<Session> sessions = {
      {"the first session, left in Korean", {{nullptr, "toggle", Han}}},
      {"the next session",
       {{nullptr, "toggle", Han}, {nullptr, "toggle", A}, {nullptr, "toggle", Han}, {"english", "set:english", A},
        {"english", "set:english", A}, {nullptr, "toggle", Han}}},
      {"one more", {{"korean", "set:korean", Han}, {nullptr, "toggle", A}}},
  };
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.name);
    host = "english";
    auto shell = open();
    auto* ime = shell->findChild<ui::ImeToolbar*>(QStringLiteral("ime-toolbar"));
    ASSERT_NE(ime, nullptr);
    EXPECT_EQ(ime->glyph()->text(), A);
    for (const auto& act : session.acts) {
      SCOPED_TRACE(act.sent);
      const auto sent = fake->calls.sendImeCommand.size();
      if (act.picked) {
        auto picker = ime->showLayoutPicker();
        const QString key = QStringLiteral("ime-picker-") + QString::fromLatin1(act.picked);
        auto* row = picker.widget()->findChild<QPushButton*>(key);
        ASSERT_NE(row, nullptr);
        row->click();
        EXPECT_FALSE(picker.is_open());
      } else {
        tap(ime);
      }
      ASSERT_EQ(fake->calls.sendImeCommand.size(), sent + 1);
      EXPECT_EQ(fake->calls.sendImeCommand.back().command, act.sent);
      EXPECT_EQ(ime->glyph()->text(), act.shown);
      EXPECT_EQ(ime->glyph()->text(), ui::imeGlyph(QString::fromStdString(host)));
    }
  }
}

}  // namespace
}  // namespace lumaphore::app
