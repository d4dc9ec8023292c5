// The viewer: the connecting notice, the remote picture with the host
// pointer, the toolbar with the connection statistics, and the menu button
// once the toolbar has hidden itself; and the licence page.

#include <QLabel>
#include <QVBoxLayout>

#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/viewer_screen.hpp"
#include "lumaphore/app/features/viewer/viewer_toolbar.hpp"
#include "lumaphore/toolkit/license_page.hpp"
#include "lumaphore/ui/licenses.hpp"
#include "lumaphore/ui/layout.hpp"
#include "stage.hpp"

namespace lumaphore::screenshots {

namespace {

using namespace std::chrono_literals;
using app::engine::EngineResult;
namespace engine = app::engine;

// The test picture and the frame size reported by the fake engine both use these, so the two
// cannot disagree.
constexpr int kPictureWidth = 1280;
constexpr int kPictureHeight = 720;

// State behind one viewer's fake host. It is shared because `Stage::keep` has to hold it after
// openViewer returns: the engine handlers reach `frames` through a plain pointer.
struct ViewerFeed {
  std::shared_ptr<toolkit::LatestFrameSource> source = std::make_shared<toolkit::LatestFrameSource>();
  TestPicture picture{kPictureWidth, kPictureHeight};
  std::unique_ptr<toolkit::MethodChannel> channel;
  std::uint64_t frames = 0;
};

// The viewer of a session with "Studio desktop" on the local network;
// `live`: the host's picture arrives (else the stream is still connecting).
app::ViewerShell* openViewer(Stage& stage, bool live) {
  auto feed = std::make_shared<ViewerFeed>();
  stage.keep.push_back(feed);
  // The frame is stored whether or not `live` is set. A connecting viewer differs only in its
  // frame counter, which stays at 0.
  feed->source->store(feed->picture.frame());
  const auto textureId = stage.textures.register_texture(feed->source);
  feed->channel = std::make_unique<toolkit::MethodChannel>(stage.messenger, app::VideoTexturePlatform::kChannel);
  // "createTexture" gets the id registered above, which leads the viewer to the stored test
  // picture. Any other method gets an empty success, so its caller still receives a reply.
  feed->channel->set_handler([textureId](const toolkit::MethodCall& call, toolkit::MethodResult result) {
    if (call.method == "createTexture") {
      result.success(toolkit::Value(textureId));
    } else {
      result.success();
    }
  });
  // The handlers below capture this plain pointer, so the feed's entry in `stage.keep` must stay
  // for as long as they can be called.
  ViewerFeed* raw = feed.get();
  auto& fake = *stage.fake;
  // Only this handler moves the counter: with `live` set, successive calls return 30, 60, 90. The
  // received and decoded counts return the same number without adding to it, so a poll of all
  // three shows no lost frames.
  fake.handlers.videoFramesPublished = [raw, live] {
    if (live) raw->frames += 30;
    return EngineResult<std::uint64_t>(raw->frames);
  };
  fake.handlers.videoFramesReceived = [raw] { return EngineResult<std::uint64_t>(raw->frames); };
  fake.handlers.videoFramesDecoded = [raw] { return EngineResult<std::uint64_t>(raw->frames); };
  fake.handlers.videoDecodeLatencyUs = [] { return EngineResult<std::int64_t>(2400); };
  fake.handlers.videoFrameSize = [] {
    return EngineResult<std::optional<engine::VideoFrameSize>>(engine::VideoFrameSize{kPictureWidth, kPictureHeight});
  };
  fake.handlers.videoSessionState = [] {
    return EngineResult<engine::VideoSessionState>(engine::VideoSessionState::running);
  };
  fake.handlers.videoLink = [] {
    return EngineResult<engine::VideoLink>(engine::VideoLink{engine::VideoRoute::lan, 3.4, 0, 0});
  };
  fake.handlers.videoLatency = [] {
    return EngineResult<std::optional<engine::VideoLatency>>(engine::VideoLatency{18.0, 31.0, 6.0, 42});
  };
  fake.handlers.videoDisplayTiming = [] {
    return EngineResult<std::optional<engine::VideoDisplayTiming>>(
        engine::VideoDisplayTiming{1.2, 2.4, 0.8, 1.9, 0.6, 1.1, 6.0, 9.0, 0, 1800});
  };
  // The session is put in place before the shell is constructed, so the shell starts with a
  // connected session instead of seeing one appear later.
  stage.providers.get(app::sessionConnectProvider)
      .set(engine::ConnectDto{"127.0.0.1:9847", "127.0.0.1:9848", engine::SignalingModeDto::lanDirect,
                              "4f8c2f1e-0000-4000-8000-000000000001", std::nullopt});
  stage.providers.get(app::sessionConnectedProvider).set(true);
  app::desktopSessionActive().set(true);
  // The environment holds addresses of the stage's own members, so the shell must not be used
  // after the stage is gone.
  app::ViewerEnv env{&stage.scheduler, &stage.providers, &stage.messenger, &stage.textures,
                     &stage.windowManager, &stage.lifecycle, {}};
  auto* shell = new app::ViewerShell(env);
  // From here the page stack owns the shell; the returned pointer is borrowed.
  stage.setRoot(shell);
  return shell;
}

// Sends a shape and a position in one frame to `hostCursor()`, which is reached without a stage.
// Callers settle afterwards, so that fake time passes before the picture is taken.
void showHostPointer() {
  app::hostCursor().onFrame(engine::HostCursorFrame{engine::HostCursorShape{1, std::nullopt, 12, 19, 0, 0},
                                                    engine::HostCursorPosition{0.62, 0.58, true}});
}

}  // namespace

// Nothing is built until an entry's function is called with a stage. Each one opens its own viewer
// and then moves fake time in steps, so the pointer and toolbar changes act on a viewer that has
// already run.
std::vector<Screen> viewerScreens() {
  return {
      {"viewer-connecting",
       [](Stage& stage) {
         openViewer(stage, false);
         stage.settle(1s);
       }},
      {"viewer-picture",
       [](Stage& stage) {
         openViewer(stage, true);
         stage.settle(500ms);
         showHostPointer();
         stage.settle(500ms);
       }},
      {"viewer-statistics-toolbar",
       [](Stage& stage) {
         auto* shell = openViewer(stage, true);
         stage.settle(500ms);
         showHostPointer();
         // Without a layout chrome the toolbar step is skipped and the screen is still produced.
         if (auto* chrome = shell->screen()->layoutChrome()) {
           // toggleStats flips the state, so calling it unchecked would hide statistics that are
           // already showing.
           if (!chrome->statsVisible()) chrome->toggleStats();
           chrome->showToolbar();
         }
         stage.settle(2s);
       }},
      {"viewer-menu-button",
       [](Stage& stage) {
         openViewer(stage, true);
         stage.settle(500ms);
         showHostPointer();
         // The wait is derived from the layout's own delay plus one second, so it still outlasts
         // the toolbar if that delay is changed.
         stage.settle(app::MobileViewerLayout::kHideAfter + 1s);
       }},
  };
}

std::vector<Screen> kitScreens() {
  return {
      {"licences",
       [](Stage& stage) {
         auto* root = new ui::LumoScaffold(QStringLiteral("설정"), {}, new QWidget);
         stage.setRoot(root);
         auto* page = ui::showLumaphoreLicenses(root, QStringLiteral("0.1.0 (1)"));
         // The call hands back a general page pointer. If it is not a LicensePage the cast gives
         // null and no entry is selected.
         if (auto* licences = dynamic_cast<toolkit::LicensePage*>(page)) licences->select(0);
         stage.settle();
       }},
  };
}

}  // namespace lumaphore::screenshots
