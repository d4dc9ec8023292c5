// The device list: with hosts, empty, the error page, a host being
// connected (its tile waits for the host's approval) and the revoke dialog.

#include <QAction>
#include <QMenu>

#include "lumaphore/app/features/devices/device_tile.hpp"
#include "lumaphore/app/features/devices/devices_screen.hpp"
#include "stage.hpp"

namespace lumaphore::screenshots {

namespace {

using app::engine::FakeEngineApi;
namespace engine = app::engine;

// The last entry carries the id that listing() reports as the local device, so the two must change
// together. The names "Studio desktop" and "Build server" are looked up by screens below; renaming
// one would leave its lookup empty and the picture without its dialog or waiting state.
std::vector<engine::DeviceDto> accountDevices() {
  return {
      {"6f1d7a52-0000-4000-8000-000000000001", "Studio desktop", "macos", "host", true},
      {"6f1d7a52-0000-4000-8000-000000000002", "Remote workstation", "macos", "host", true},
      {"6f1d7a52-0000-4000-8000-000000000003", "Build server", "linux", "host", true},
      {"6f1d7a52-0000-4000-8000-000000000004", "Gaming PC", "windows", "host", true},
      {"6f1d7a52-0000-4000-8000-000000000005", "Old iMac", "macos", "host", false},
      {"6f1d7a52-0000-4000-8000-00000000000a", "This laptop", "linux", "viewer", true},
  };
}

// Has to run before openDevices(), which settles the page and so lets it load its data. The list
// is captured by value, because the handler is called after this function has returned and may be
// called again.
void listing(Stage& stage, std::vector<engine::DeviceDto> devices) {
  stage.fake->handlers.listDevices = [devices](const engine::ListDevicesArgs&) {
    return FakeEngineApi::ready(devices);
  };
  stage.fake->handlers.localDeviceId = [](const engine::LocalDeviceIdArgs&) {
    return engine::EngineResult<std::optional<std::string>>(std::string("6f1d7a52-0000-4000-8000-00000000000a"));
  };
  stage.fake->handlers.storedEmail = [](const engine::StoredEmailArgs&) {
    return engine::EngineResult<std::optional<std::string>>(std::string("dev@lumaphore.local"));
  };
}

// The returned pointer is borrowed: the page has been handed to the stage and is valid only while
// it stays there. The page is settled here so that its tiles exist when tileOf() searches for
// them.
app::DevicesScreen* openDevices(Stage& stage) {
  app::DevicesEnv env{&stage.scheduler, &stage.providers, &stage.lifecycle, {}};
  auto* screen = new app::DevicesScreen(env, [] {});
  stage.setRoot(screen);
  stage.settle();
  return screen;
}

// Gives the first tile whose device has this name, or null when there is none, so callers test the
// result before using it.
app::DeviceTile* tileOf(Stage& stage, const char* name) {
  // The tile has no meta-object of its own: found by its key, then cast.
  for (auto* widget : stage.window().findChildren<QWidget*>(QStringLiteral("device-tile"))) {
    auto* tile = dynamic_cast<app::DeviceTile*>(widget);
    if (tile && tile->device().name == name) return tile;
  }
  return nullptr;
}

}  // namespace

std::vector<Screen> deviceScreens() {
  return {
      {"device-list",
       [](Stage& stage) {
         listing(stage, accountDevices());
         openDevices(stage);
       }},
      {"device-list-empty",
       [](Stage& stage) {
         listing(stage, {});
         openDevices(stage);
       }},
      {"device-list-error",
       [](Stage& stage) {
         listing(stage, {});
         // Replaces only the list handler set by listing(); the local id and the email keep their
         // answers.
         stage.fake->handlers.listDevices = [](const engine::ListDevicesArgs&) {
           return FakeEngineApi::fails<std::vector<engine::DeviceDto>>(
               engine::EngineError::engine_text("network error: could not reach the coordinator"));
         };
         openDevices(stage);
       }},
      {"device-connecting",
       [](Stage& stage) {
         listing(stage, accountDevices());
         // The host has not answered yet.
         auto pending = std::make_shared<toolkit::Promise<engine::EngineResult<engine::ConnectDto>>>();
         // The promise is never fulfilled, which holds the tile in its waiting state. The stage
         // keeps it alive along with the handler's own copy.
         stage.keep.push_back(pending);
         stage.fake->handlers.requestSessionConnect = [pending](const engine::RequestSessionConnectArgs&) {
           return pending->future();
         };
         auto* screen = openDevices(stage);
         // The result is discarded because the request stays pending for the whole life of the
         // picture.
         if (auto* tile = tileOf(stage, "Studio desktop")) (void)screen->connectTo(tile->device());
         stage.settle();
       }},
      {"revoke-dialog",
       [](Stage& stage) {
         listing(stage, accountDevices());
         openDevices(stage);
         if (auto* tile = tileOf(stage, "Build server")) {
           // Triggers the action directly, without opening the menu, so the menu itself does not
           // appear in the picture. The action is found by object name, which does not depend on
           // the label shown.
           for (QAction* action : tile->menu()->actions()) {
             if (action->objectName() == QLatin1String("revoke")) action->trigger();
           }
         }
         stage.settle();
       }},
  };
}

}  // namespace lumaphore::screenshots
