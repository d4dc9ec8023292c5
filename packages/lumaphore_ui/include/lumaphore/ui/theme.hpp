#pragma once

// The application's dark theme: the colour scheme, the palette and the
// application style sheet on the Fusion style.

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;

namespace lumaphore::ui {

struct ColorScheme {
  QColor primary{0xD4, 0xAF, 0x5F};
  QColor onPrimary{0x0E, 0x10, 0x30};
  QColor primaryContainer{0x2A, 0x2D, 0x5E};
  QColor onPrimaryContainer{0xF0, 0xD9, 0xA0};
  QColor secondary{0x9A, 0xA4, 0xD6};
  QColor onSecondary{0x0E, 0x10, 0x30};
  QColor secondaryContainer{0x20, 0x23, 0x4F};
  QColor onSecondaryContainer{0xEE, 0xF0, 0xF7};
  QColor tertiary{0x5F, 0xD3, 0x8A};
  QColor onTertiary{0x0E, 0x10, 0x30};
  QColor error{0xFF, 0x8A, 0x80};
  QColor onError{0x0E, 0x10, 0x30};
  QColor surface{0x0D, 0x0F, 0x2B};
  QColor onSurface{0xEE, 0xF0, 0xF7};
  QColor surfaceContainerLowest{0x07, 0x08, 0x18};
  QColor surfaceContainerLow{0x11, 0x13, 0x34};
  QColor surfaceContainer{0x15, 0x18, 0x3D};
  QColor surfaceContainerHigh{0x1B, 0x1E, 0x48};
  QColor surfaceContainerHighest{0x22, 0x26, 0x52};
  QColor onSurfaceVariant{0xA7, 0xAC, 0xC8};
  QColor outline{0x5A, 0x60, 0x89};
  QColor outlineVariant{0x26, 0x2A, 0x52};
};

struct LumaphoreTheme {
  ColorScheme colors;
  QColor pageBackground{0x07, 0x08, 0x18};
  QColor appBarForeground{0xEE, 0xF0, 0xF7};
  QColor card{0x18, 0x1B, 0x48};  // at 55 % opacity
  qreal cardRadius = 20;
  qreal buttonRadius = 14;
  QColor dialogBackground{0x15, 0x18, 0x3D};
  qreal dialogRadius = 24;
  QColor textFieldFill{0x0A, 0x0C, 0x26};  // at 60 % opacity

  QPalette palette() const;
  QString styleSheet() const;
};

const LumaphoreTheme& lumaphoreTheme();

// Fusion, the palette and the style sheet for the whole application.
void applyLumaphoreTheme(QApplication& app);

// `color` at `opacity` (0..1).
QColor withOpacity(QColor color, qreal opacity);

}  // namespace lumaphore::ui
