#pragma once

// What the executable hands the user-interface library when it starts it.
//
// The user-interface library defines
//
//   extern "C" void lumaphore_ui_main(lumaphore::shell::UiHost* host);
//
// The executable calls it once, on the event loop's thread, after the
// window is set up and every channel is registered, and before the event
// loop runs. It returns at once (its asynchronous work runs on the loop).
// Everything the host refers to lives until the process ends. Without the
// library the executable shows the empty window.

#include <functional>

class QWidget;

namespace lumaphore::toolkit {
class Messenger;
class TextureRegistry;
class WindowManager;
class Scheduler;
class AppLifecycle;
}  // namespace lumaphore::toolkit

namespace lumaphore::shell {

struct UiHost {
  // The window's content area: the user interface puts its root widget here.
  QWidget* content = nullptr;
  // The channels of the shell ("lumaphore/web_auth", "lumaphore/video_texture",
  // "lumaphore/app_info") are registered on this messenger.
  toolkit::Messenger* messenger = nullptr;
  // The registry the video texture's ids belong to.
  toolkit::TextureRegistry* textures = nullptr;
  toolkit::WindowManager* window = nullptr;
  toolkit::Scheduler* scheduler = nullptr;
  toolkit::AppLifecycle* lifecycle = nullptr;
  // Set by the user interface: runs once when the application quits, before
  // the window goes away (stop the video and input sessions here). Its time
  // counts within the quit's one bound: what it takes, the engine's end of
  // its work does not get.
  std::function<void()> before_quit;
};

}  // namespace lumaphore::shell

// Defined by the user-interface library. The executable refers to it
// weakly, so it also links and runs without the library.
extern "C" void lumaphore_ui_main(lumaphore::shell::UiHost* host);
