#pragma once

// The process-wide notifiers the screens share, created on first use and
// never disposed (tests reset them with resetGlobalNotifiersForTests).

#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::app {

toolkit::Observable<bool>& mobileSessionActive();
toolkit::Observable<bool>& desktopSessionActive();
toolkit::Observable<bool>& nativeKeyboardCaptureActive();
// Stays false on this platform.
toolkit::Observable<bool>& dexDesktopModeNotifier();
// True unless the marker file "clipboard_sync_off" exists; each change
// creates or deletes the marker ("clipboard setting not saved: ..." on failure).
toolkit::Observable<bool>& clipboardSyncEnabled();

// Forgets every notifier (and the quality notifiers and the sync's installed
// flag), so the next use reads the files again.
void resetGlobalNotifiersForTests();

}  // namespace lumaphore::app
