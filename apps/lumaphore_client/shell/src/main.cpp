// The executable lumaphore_client.

#include "shell_app.hpp"

// Null when the user-interface library is not linked: the window stays empty.
#pragma weak lumaphore_ui_main

int main(int argc, char** argv) {
  lumaphore::shell::AppVersionInfo version{LUMAPHORE_CLIENT_VERSION, LUMAPHORE_CLIENT_BUILD};
  return lumaphore::shell::run_shell(argc, argv, &lumaphore_ui_main, std::move(version));
}
