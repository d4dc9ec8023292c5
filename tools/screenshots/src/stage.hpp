#pragma once

// One screen's set-up for a picture: a 960 by 640 window with the page
// stack the application uses, fake time, the fake engine API as the
// bindings' API, a private settings folder and fresh process-wide state.

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumaphore/app/engine/fake_engine_api.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/fake_scheduler.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/window.hpp"

namespace lumaphore::screenshots {

inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 640;

class Stage {
 public:
  Stage();
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // The screen the window shows (the page stack owns it).
  void setRoot(QWidget* page);
  // Runs what is due now, then moves fake time on by `d` (posted Qt events
  // and deferred deletions included).
  void settle(toolkit::Duration d = toolkit::Duration::zero());
  // The window's picture.
  QImage picture();
  // The first widget of the window with this object name (null: none).
  QWidget* find(const char* objectName) const;

  QWidget& window() { return *window_; }
  toolkit::PageStack& pages() { return *pages_; }

  std::shared_ptr<app::engine::FakeEngineApi> fake = std::make_shared<app::engine::FakeEngineApi>();
  toolkit::FakeScheduler scheduler;
  toolkit::ProviderContainer providers;
  toolkit::Messenger messenger{scheduler};
  toolkit::TextureRegistry textures;
  toolkit::FakeWindowManager windowManager;
  toolkit::FakeLifecycle lifecycle;
  // What a screen's set-up keeps alive until the picture is taken.
  std::vector<std::shared_ptr<void>> keep;

 private:
  std::unique_ptr<QWidget> window_;
  toolkit::PageStack* pages_ = nullptr;
};

// A made-up remote desktop picture, BGRA, with the time of day drawn on it.
class TestPicture {
 public:
  TestPicture(int width, int height);
  toolkit::FrameRef frame() const;

 private:
  QImage image_;
};

struct Screen {
  std::string name;  // the file name without ".png"
  std::function<void(Stage&)> build;
};

std::vector<Screen> viewerScreens();
std::vector<Screen> kitScreens();
std::vector<Screen> deviceScreens();
std::vector<Screen> authScreens();
std::vector<Screen> settingsScreens();

}  // namespace lumaphore::screenshots
