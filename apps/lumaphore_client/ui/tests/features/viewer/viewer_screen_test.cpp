// The whole viewer under the offscreen platform with the fake engine: colour
// bars fed into the texture are shown with the host pointer on top; the
// status box and its retry button while there is no picture.

#include <QPushButton>

#include "lumaphore/app/core/providers/video_providers.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/app/features/viewer/viewer_screen.hpp"
#include "lumaphore/toolkit/screenshot.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/window.hpp"
#include "viewer_test_support.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;
using engine::EngineResult;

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
  EXPECT_EQ(shell->screen()->statusText(), "화면 스트림 연결 중…");
  EXPECT_EQ(window.full_screen_requests, (std::vector<bool>{true}));
  published = 1;
  scheduler.advance(500ms);
  ASSERT_EQ(providers.get(videoStreamStatusProvider).value(), VideoStreamStatus::streaming);
  hostCursor().onFrame(engine::HostCursorFrame{engine::HostCursorShape{1, std::nullopt, 12, 19, 0, 0},
                                               engine::HostCursorPosition{0.5, 0.5, true}});
  scheduler.advance(250ms);
  const QImage picture = toolkit::grab_widget(*shell);
  ASSERT_EQ(picture.size(), QSize(640, 360));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const QColor seen = picture.pixelColor(40 + 80 * i, 300);
    EXPECT_NEAR(seen.red(), kBars[i].red(), 8);
    EXPECT_NEAR(seen.green(), kBars[i].green(), 8);
    EXPECT_NEAR(seen.blue(), kBars[i].blue(), 8);
  }
  // The arrow's tip at the centre, over the magenta bar.
  EXPECT_EQ(picture.pixelColor(322, 190), QColor(Qt::black));
  EXPECT_NE(picture.pixelColor(330, 175), QColor(Qt::black));
  // The viewport went to the engine after 500 ms.
  ASSERT_FALSE(fake->calls.sendViewport.empty());
  EXPECT_EQ(fake->calls.sendViewport.back().width, 640u * shell->devicePixelRatioF());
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

}  // namespace
}  // namespace lumaphore::app
