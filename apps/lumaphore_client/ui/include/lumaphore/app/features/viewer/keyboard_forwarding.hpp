#pragma once

// Keys to the host: an application-wide filter sees every key event first
// and, while a desktop session is active, the engine's own capture is off
// and the viewer has the keyboard, sends the key's USB HID usage with the
// modifiers held, or the input-method toggle for the input-method keys.
// Keys the viewer sent down and not up are released on the host when the
// viewer loses the keyboard (window or application deactivated, an
// overlay or another page taking focus, the session ending).
//
// The engine's capture (a grab of the whole keyboard) forwards only while
// the viewer has the keyboard as well: a page, dialog or sheet over it gets
// the keys typed into it, and the grab comes back with the viewer.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::app {

// One key event as the handler needs it.
struct KeyInput {
  std::uint32_t nativeScanCode = 0;  // XKB keycode; 0 when unknown
  int qtKey = 0;                     // Qt::Key
  bool down = true;
  bool autoRepeat = false;
};

// The input-method keys: Caps Lock, the toggle keys and the cycle key.
bool isImeKey(const KeyInput& key);

class DesktopKeyboardHandler : public QObject {
 public:
  DesktopKeyboardHandler();
  ~DesktopKeyboardHandler() override;

  // Whether `key` was consumed (sent, or an input-method key).
  bool handle(const KeyInput& key);
  // The viewer that may take keys: they go to the host only while it is on
  // screen, its page is the top one and no overlay or modal window is open
  // over it.
  void setViewer(QWidget* viewer);
  QWidget* viewer() const { return viewer_; }
  bool viewerHasKeyboard() const;
  // Sends the key-up of every key sent down and not up.
  void releaseHeldKeys();
  // The modifier mask of the keys held now.
  std::uint32_t modifiers() const;
  const std::set<std::uint32_t>& sentDown() const { return sentDown_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool forwarding();
  void track(std::uint32_t usage, bool down);

  QPointer<QWidget> viewer_;
  std::set<std::uint32_t> held_;      // usages held locally (for the modifier mask)
  std::set<std::uint32_t> sentDown_;  // usages sent down and not yet up
  toolkit::Subscription session_;
};

// The process's handler (made on first use).
DesktopKeyboardHandler& desktopKeyboardHandler();

// Installs the handler as the application's event filter, the forwarding
// switch on desktopSessionActive, and (once per process, when given) the
// lifecycle listener.
void installDesktopKeyboardHandler(toolkit::AppLifecycle* lifecycle);
// Tells the engine whether its keyboard capture may forward (a session
// active, the application in front and the viewer having the keyboard), and
// reads whether that capture is active. The handler tells it again whenever
// a widget is shown or hidden and the answer changes.
void syncNativeKeyboardForwarding(toolkit::AppLifecycle* lifecycle);
// Reads again whether the engine's keyboard capture is active. The capture
// starts with the viewer's input session, after desktopSessionActive has
// become true: read before, it says inactive, and the handler would also
// send the keys the capture hands on itself (those that reach the window
// while the capture gives the keyboard back for a moment). The handler also
// reads it again for each key that reaches the window while it believes the
// capture active: the capture's end (a grab that failed, a lost X
// connection) is told to no one, and from then on the window sends the keys.
void refreshNativeKeyboardCapture();
// Test support.
void resetDesktopKeyboardHandlerForTests();

// The viewer's shortcut layer: Ctrl+Shift+Space toggles the host's input
// method (when the engine's capture delivers keys and the handler leaves
// them to the widgets). Takes keyboard focus when first shown.
class ImeShortcutLayer : public QWidget {
 public:
  explicit ImeShortcutLayer(QWidget* child, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool focused_once_ = false;
};

// The layer that takes a phone's or tablet's hardware keyboard. A desktop's
// keys come through the application-wide handler, so here it only shows its
// child, unchanged and filling the layer.
class MobileExternalKeyboardLayer : public QWidget {
 public:
  explicit MobileExternalKeyboardLayer(QWidget* child, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }

 private:
  QWidget* child_;
};

}  // namespace lumaphore::app
