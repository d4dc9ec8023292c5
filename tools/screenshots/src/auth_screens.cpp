// The sign-in screen, the pairing dialog showing its code while it waits
// for the approval on another device, the settings page and its
// account-deletion dialog.

#include <QAbstractButton>
#include <QPushButton>

#include "lumaphore/app/features/auth/login_screen.hpp"
#include "lumaphore/app/features/settings/settings_screen.hpp"
#include "stage.hpp"

namespace lumaphore::screenshots {

namespace {

using app::engine::FakeEngineApi;
namespace engine = app::engine;

// The environment points at members of the stage, so the page must not outlive it. The device name
// is a fixed string, which keeps the picture independent of the machine.
void openSignIn(Stage& stage) {
  app::AuthEnv env{&stage.scheduler, &stage.providers, &stage.messenger, [] { return std::string("my-laptop"); }};
  stage.setRoot(new app::LoginScreen(env, [] {}));
}

// The settings page as the device list opens it, with the shell's version.
void openSettings(Stage& stage) {
  auto channel = std::make_shared<toolkit::MethodChannel>(stage.messenger, "lumaphore/app_info");
  channel->set_handler([](const toolkit::MethodCall& call, toolkit::MethodResult result) {
    if (call.method == "appVersion") {
      result.success(toolkit::Value(std::string("0.1.0 (1)")));
    } else {
      // Any other method gets a plain true, so the page is not left waiting for an answer.
      result.success(toolkit::Value(true));
    }
  });
  // The local pointer ends with this function; the stage holds the channel so that it can still
  // answer while the page is shown.
  stage.keep.push_back(channel);
  app::SettingsEnv env{&stage.scheduler, &stage.providers, &stage.messenger};
  stage.setRoot(new app::SettingsScreen(env));
  stage.settle();
}

}  // namespace

std::vector<Screen> settingsScreens() {
  return {
      {"settings", [](Stage& stage) { openSettings(stage); }},
      {"account-deletion-dialog",
       [](Stage& stage) {
         openSettings(stage);
         // When the tile is not found nothing is clicked, and the picture shows the plain settings
         // page.
         if (auto* tile = qobject_cast<QAbstractButton*>(stage.find("account-deletion"))) tile->click();
         stage.settle();
       }},
  };
}

std::vector<Screen> authScreens() {
  return {
      {"sign-in", [](Stage& stage) { openSignIn(stage); }},
      {"pairing-dialog",
       [](Stage& stage) {
         // The answers are installed before the page is built, so the click below already finds
         // them.
         stage.fake->handlers.pairStart = [](const engine::PairStartArgs&) {
           return FakeEngineApi::ready(engine::PairTicketDto{"pair-1", "KQ7M-4TXD", 300});
         };
         // Answering false each time keeps the dialog waiting with its code on show.
         stage.fake->handlers.pairPoll = [](const engine::PairPollArgs&) { return FakeEngineApi::ready(false); };
         openSignIn(stage);
         if (auto* pair = qobject_cast<QPushButton*>(stage.find("pair-sign-in"))) pair->click();
         // Advances the stage's scheduler by one second, in four steps of 250 ms, before the
         // picture is taken.
         stage.settle(std::chrono::seconds(1));
       }},
  };
}

}  // namespace lumaphore::screenshots
