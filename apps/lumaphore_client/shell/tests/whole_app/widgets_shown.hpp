// What the whole-application drivers look up in the running program's
// windows: widgets by their key (object name), as a user sees them.
#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>

#include <vector>

namespace lumaphore::whole_app {

// Every visible widget with this key, top-level windows first.
inline std::vector<QWidget*> all_shown(const char* key) {
  std::vector<QWidget*> found;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == QLatin1String(key) && top->isVisible()) found.push_back(top);
    for (QWidget* w : top->findChildren<QWidget*>(QString::fromLatin1(key))) {
      if (w->isVisible()) found.push_back(w);
    }
  }
  return found;
}

// The first visible widget with this key, or null.
inline QWidget* shown(const char* key) {
  auto found = all_shown(key);
  return found.empty() ? nullptr : found.front();
}

// The first visible and enabled widget with this key, or null.
inline QWidget* shown_enabled(const char* key) {
  for (QWidget* w : all_shown(key)) {
    if (w->isEnabled()) return w;
  }
  return nullptr;
}

// The device list's tile of the computer with this name, while shown; null
// otherwise.
inline QWidget* shown_device_tile(const QString& name) {
  for (QWidget* t : all_shown("device-tile")) {
    for (auto* w : t->findChildren<QWidget*>(QStringLiteral("device-name"))) {
      if (w->property("text").toString() == name) return t;
    }
  }
  return nullptr;
}

}  // namespace lumaphore::whole_app
