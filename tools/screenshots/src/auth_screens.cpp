// The sign-in screen, and the pairing dialog showing its code while it
// waits for the approval on another device.

#include <QPushButton>

#include "lumaphore/app/features/auth/login_screen.hpp"
#include "stage.hpp"

namespace lumaphore::screenshots {

namespace {

using app::engine::FakeEngineApi;
namespace engine = app::engine;

void openSignIn(Stage& stage) {
  app::AuthEnv env{&stage.scheduler, &stage.providers, &stage.messenger, [] { return std::string("my-laptop"); }};
  stage.setRoot(new app::LoginScreen(env, [] {}));
}

}  // namespace

std::vector<Screen> authScreens() {
  return {
      {"sign-in", [](Stage& stage) { openSignIn(stage); }},
      {"pairing-dialog",
       [](Stage& stage) {
         stage.fake->handlers.pairStart = [](const engine::PairStartArgs&) {
           return FakeEngineApi::ready(engine::PairTicketDto{"pair-1", "KQ7M-4TXD", 300});
         };
         stage.fake->handlers.pairPoll = [](const engine::PairPollArgs&) { return FakeEngineApi::ready(false); };
         openSignIn(stage);
         if (auto* pair = qobject_cast<QPushButton*>(stage.find("pair-sign-in"))) pair->click();
         stage.settle(std::chrono::seconds(1));
       }},
  };
}

}  // namespace lumaphore::screenshots
