#pragma once

// Small line icons the screens draw themselves (the toolkit has no icon
// font): each is painted in `color` at 2× for sharp edges.

#include <QColor>
#include <QIcon>
#include <QLabel>

namespace lumaphore::app::icons {

inline constexpr int kSize = 20;

QIcon signIn(const QColor& color);
QIcon qrCode(const QColor& color);
QIcon hd(const QColor& color);
QIcon equalizer(const QColor& color);
QIcon clipboard(const QColor& color);
QIcon openInNew(const QColor& color);
QIcon chevronRight(const QColor& color);
QIcon removePerson(const QColor& color);
QIcon document(const QColor& color);
QIcon shield(const QColor& color);
QIcon info(const QColor& color);
QIcon help(const QColor& color);

// A label showing `icon` at `size`.
QLabel* label(const QIcon& icon, int size = kSize);

}  // namespace lumaphore::app::icons
