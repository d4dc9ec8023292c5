/*
 * Translates Qt's application states into the toolkit's lifecycle states and reports each change,
 * with detached reported when the application is about to quit.
 */
#include "lumaphore/toolkit/lifecycle.hpp"

#include <QGuiApplication>

#include "lumaphore/toolkit/qt_lifecycle.hpp"

namespace lumaphore::toolkit {

const char* to_string(LifecycleState state) {
  switch (state) {
    case LifecycleState::resumed: return "resumed";
    case LifecycleState::inactive: return "inactive";
    case LifecycleState::hidden: return "hidden";
    case LifecycleState::paused: return "paused";
    case LifecycleState::detached: return "detached";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, compilers can
  // warn when a new state is left out.
  return "?";
}

LifecycleState lifecycle_state_from_qt(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return LifecycleState::resumed;
    case Qt::ApplicationInactive: return LifecycleState::inactive;
    case Qt::ApplicationHidden: return LifecycleState::hidden;
    case Qt::ApplicationSuspended: return LifecycleState::paused;
  }
  return LifecycleState::inactive;
}

namespace {

class QtLifecycle : public AppLifecycle {
 public:
  QtLifecycle() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The application object must exist before this one is made; otherwise nothing is connected
    // and no Qt change is ever reported.
    if (app == nullptr) return;
    QObject::connect(app, &QGuiApplication::applicationStateChanged, &context_,
                     [this](Qt::ApplicationState s) { report(lifecycle_state_from_qt(s)); });
    QObject::connect(app, &QCoreApplication::aboutToQuit, &context_,
                     [this] { report(LifecycleState::detached); });
  }

 private:
  // The receiver of both connections: its destruction breaks them, so neither lambda can run with
  // a dangling `this`.
  QObject context_;
};

}  // namespace

std::unique_ptr<AppLifecycle> make_qt_lifecycle() { return std::make_unique<QtLifecycle>(); }

}  // namespace lumaphore::toolkit
