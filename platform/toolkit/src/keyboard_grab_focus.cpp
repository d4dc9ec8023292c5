#include "lumaphore/toolkit/keyboard_grab_focus.hpp"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>

#include <xcb/xproto.h>

namespace lumaphore::toolkit {

namespace {

// The top bit of an event's type marks one sent by another client.
constexpr std::uint8_t kSentEventBit = 0x80;

class GrabFocusFilter final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    return type == "xcb_generic_event_t" && is_keyboard_grab_focus_change(message);
  }
};

}  // namespace

bool is_keyboard_grab_focus_change(const void* xcb_event) {
  const auto* event = static_cast<const xcb_generic_event_t*>(xcb_event);
  const std::uint8_t type = event->response_type & static_cast<std::uint8_t>(~kSentEventBit);
  if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) return false;
  // Focus-in and focus-out events share one layout.
  const auto mode = static_cast<const xcb_focus_in_event_t*>(xcb_event)->mode;
  return mode == XCB_NOTIFY_MODE_GRAB || mode == XCB_NOTIFY_MODE_UNGRAB;
}

void ignore_focus_changes_of_keyboard_grabs() {
  static bool installed = false;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (installed || !app || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  installed = true;
  // Lives as long as the process; its end, after the application's, finds no
  // application left to leave.
  static GrabFocusFilter filter;
  app->installNativeEventFilter(&filter);
}

}  // namespace lumaphore::toolkit
