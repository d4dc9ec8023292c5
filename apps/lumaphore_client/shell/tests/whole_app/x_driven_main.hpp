// The start of a driver on a real X server: the program's own start
// (run_shell: the real shell, user interface and engine), then, once the
// user interface is up, the driver's run() on the window thread. The
// program ends with what run() returns, or by itself once run() has closed
// the window (kWindowClosed), as it does for a user.
#pragma once

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <utility>

#include "lumaphore/shell/ui_host.hpp"
#include "shell_app.hpp"

#pragma weak lumaphore_ui_main

namespace lumaphore::whole_app {

// What a driver's run() returns when it closed the window.
inline constexpr int kWindowClosed = -1;

template <class Driver>
void x_driven_entry(shell::UiHost* host) {
  if (lumaphore_ui_main == nullptr) {
    std::fprintf(stderr, "[xdrive] the user interface is not linked\n");
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
    return;
  }
  lumaphore_ui_main(host);
  QTimer::singleShot(0, [] {
    Driver driver;
    const int status = driver.run();
    if (status != kWindowClosed) QCoreApplication::exit(status);
  });
}

// main() of a driver program.
template <class Driver>
int run_x_driven(int argc, char** argv) {
  shell::AppVersionInfo version{"0.0.0", "x-driven"};
  return shell::run_shell(argc, argv, &x_driven_entry<Driver>, std::move(version));
}

}  // namespace lumaphore::whole_app
