#pragma once

// For tests of widgets: one QApplication per test process under Qt's
// offscreen platform, with a private runtime folder, made on first use.

class QApplication;

namespace lumaphore::toolkit::testing {

QApplication& qt_application();

// A base (or first member) that makes the application before any widget.
struct WithQtApplication {
  WithQtApplication() { qt_application(); }
};

}  // namespace lumaphore::toolkit::testing
