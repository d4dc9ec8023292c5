#pragma once

// The entry of the user-interface library. The executable calls
// lumaphore_ui_main (lumaphore/shell/ui_host.hpp) once; it sets the window
// up, starts the engine bindings, installs the process-wide services once
// and runs LumaphoreApp in the window's content area. When the engine
// cannot be started the reason goes to the console and the window stays
// empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/toolkit/future.hpp"

namespace lumaphore::shell {
struct UiHost;
}

namespace lumaphore::toolkit {
class ProviderContainer;
}

namespace lumaphore::app {

class LumaphoreApp;
struct AppEnv;

inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 640;
inline constexpr std::uint32_t kWindowBackground = 0xFF070818;
inline constexpr const char* kCoordinatorArgument = "--coordinator";
inline constexpr const char* kCoordinatorEnvironment = "LUMAPHORE_COORDINATOR_URL";

struct EntryOptions {
  // The program's arguments after its name.
  std::vector<std::string> arguments;
  // The value of LUMAPHORE_COORDINATOR_URL, when set.
  std::optional<std::string> environmentUrl;
  // Where the engine library is looked for (empty: the usual places).
  std::vector<std::string> engineLibraryPaths;
};

// The coordinator of the run: "--coordinator URL" (or "--coordinator=URL")
// from the arguments, else the environment's, else the one the program was
// built with. A value that is not an http:// or https:// URL is passed over
// with a line on the console.
std::string chooseCoordinatorUrl(const std::vector<std::string>& arguments,
                                 const std::optional<std::string>& environmentUrl);

// The application's sign-in screen and settings page as the screens' makers.
void setApplicationPages(AppEnv& env);

// The options of this process: its arguments and environment.
EntryOptions processEntryOptions();

// The whole start; completes once the application runs (or start-up ended).
toolkit::Task<void> lumaphoreMain(shell::UiHost* host, EntryOptions options);

// What the entry built, while it runs (null before and after).
LumaphoreApp* runningApp();
toolkit::ProviderContainer* runningProviders();

// What the application does when it quits: the video and input sessions
// stop, then the application and its providers go.
void stopSessionsAtQuit();
void endRun();

// Test support: takes the application down and forgets the run.
void resetEntryForTests();

}  // namespace lumaphore::app
