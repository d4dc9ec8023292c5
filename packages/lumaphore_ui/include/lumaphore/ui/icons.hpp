#pragma once

// Small line icons the screens draw themselves, so that no symbol of the
// interface depends on what a font happens to hold: each is painted in
// `color` on a 20 × 20 design grid, at 1× and 2× for sharp edges.

#include <QColor>
#include <QIcon>
#include <QLabel>

#include <string>

namespace lumaphore::ui::icons {

inline constexpr int kSize = 20;

// Sign-in and settings.
QIcon signIn(const QColor& color);
QIcon qrCode(const QColor& color);
QIcon hd(const QColor& color);
QIcon equalizer(const QColor& color);
QIcon openInNew(const QColor& color);
QIcon chevronRight(const QColor& color);
QIcon removePerson(const QColor& color);
QIcon document(const QColor& color);
QIcon shield(const QColor& color);
QIcon info(const QColor& color);
QIcon help(const QColor& color);

// App bars, toolbars and menus.
QIcon arrowBack(const QColor& color);
QIcon refresh(const QColor& color);
QIcon settings(const QColor& color);
QIcon logout(const QColor& color);
QIcon moreVert(const QColor& color);
QIcon check(const QColor& color);
QIcon fullScreen(const QColor& color);
QIcon fullScreenExit(const QColor& color);
QIcon clipboard(const QColor& color);
QIcon linkOff(const QColor& color);
QIcon statistics(const QColor& color);
QIcon chevronUp(const QColor& color);

// Device platforms.
QIcon desktopMac(const QColor& color);
QIcon desktopWindows(const QColor& color);
QIcon computer(const QColor& color);
QIcon phoneIphone(const QColor& color);
QIcon phoneAndroid(const QColor& color);
QIcon devices(const QColor& color);

// The icon of a device platform: "macos", "windows", "linux", "ios",
// "android"; anything else the generic devices icon.
QIcon platform(const std::string& platform, const QColor& color);
// Which of the platform icons `platform` gets ("devices" for the generic one).
const char* platformIconName(const std::string& platform);

// Whether `icon` paints anything at `size`.
bool paintsSomething(const QIcon& icon, int size = kSize);

// A label showing `icon` at `size`.
QLabel* label(const QIcon& icon, int size = kSize);

}  // namespace lumaphore::ui::icons
