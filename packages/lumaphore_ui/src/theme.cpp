/*
 * Turns one shared set of colours and radii into a Qt palette and a style sheet, and applies both
 * to the application. The palette colours widgets by role, while the style sheet adds borders,
 * radii and padding to the widgets its selectors match. Those selectors depend on object names
 * such as lumo-card and on the lumoVariant property, so widgets must set exactly these.
 */
#include "lumaphore/ui/theme.hpp"

#include <QApplication>
#include <QStyleFactory>

namespace lumaphore::ui {

// The colour is taken by value, so the caller's copy keeps its alpha. The given opacity replaces
// the old alpha and is not multiplied with it.
QColor withOpacity(QColor color, qreal opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

const LumaphoreTheme& lumaphoreTheme() {
  // Built on the first call and constant afterwards, so references to it stay valid while the
  // program runs.
  static const LumaphoreTheme theme;
  return theme;
}

QPalette LumaphoreTheme::palette() const {
  const auto& c = colors;
  QPalette p;
  p.setColor(QPalette::Window, pageBackground);
  p.setColor(QPalette::WindowText, c.onSurface);
  p.setColor(QPalette::Base, c.surfaceContainerLow);
  p.setColor(QPalette::AlternateBase, c.surfaceContainer);
  p.setColor(QPalette::Text, c.onSurface);
  p.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
  p.setColor(QPalette::Button, c.surfaceContainerHigh);
  p.setColor(QPalette::ButtonText, c.onSurface);
  p.setColor(QPalette::Highlight, c.primary);
  p.setColor(QPalette::HighlightedText, c.onPrimary);
  p.setColor(QPalette::ToolTipBase, c.surfaceContainerHighest);
  p.setColor(QPalette::ToolTipText, c.onSurface);
  p.setColor(QPalette::Link, c.secondary);
  p.setColor(QPalette::BrightText, c.error);
  p.setColor(QPalette::Mid, c.outline);
  p.setColor(QPalette::Dark, c.surfaceContainerLowest);
  // The calls above set a role for all colour groups, so the disabled colours must come after them
  // or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, withOpacity(c.onSurface, 0.38));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, withOpacity(c.onSurface, 0.38));
  p.setColor(QPalette::Disabled, QPalette::WindowText, withOpacity(c.onSurface, 0.38));
  return p;
}

namespace {
// Writes alpha as a fraction with two decimals, so an opacity of 0.55 appears as 0.55.
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 2);
}
}  // namespace

QString LumaphoreTheme::styleSheet() const {
  const auto& c = colors;
  const QColor light = c.onSurface;  // base of the thin card and dialog borders
  QString s;
  // Each arg call fills the lowest markers still open: the two colours take %1 and %2, then the
  // radius takes %3. The chained calls must keep this order.
  s += QStringLiteral("QWidget#lumo-card { background: %1; border: 1px solid %2; border-radius: %3px; }\n")
           .arg(css(withOpacity(card, 0.55)), css(withOpacity(light, 0.18)))
           .arg(cardRadius);
  s += QStringLiteral("QWidget#lumo-dialog { background: %1; border: 1px solid %2; border-radius: %3px; }\n")
           .arg(css(dialogBackground), css(withOpacity(light, 0.22)))
           .arg(dialogRadius);
  s += QStringLiteral(
           "QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: 16px 20px; }\n"
           "QPushButton:disabled { background: %4; color: %5; }\n")
           .arg(css(c.primary), css(c.onPrimary))
           .arg(buttonRadius)
           .arg(css(withOpacity(c.onSurface, 0.12)), css(withOpacity(c.onSurface, 0.38)));
  // The attribute selector is more specific than plain QPushButton, so it overrides the colours
  // and border while the radius and padding still come from the general rule.
  s += QStringLiteral(
           "QPushButton[lumoVariant=\"outlined\"] { background: transparent; color: %1; border: 1px solid %2; }\n")
           .arg(css(appBarForeground), css(withOpacity(c.secondary, 0.40)));
  s += QStringLiteral(
           "QPushButton[lumoVariant=\"text\"] { background: transparent; color: %1; padding: 8px 12px; }\n")
           .arg(css(c.secondary));
  s += QStringLiteral(
           "QLineEdit, QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; "
           "padding: 12px; }\n"
           "QLineEdit:focus, QPlainTextEdit:focus { border: 2px solid %5; }\n")
           .arg(css(withOpacity(textFieldFill, 0.60)), css(c.onSurface), css(c.outline))
           .arg(buttonRadius)
           .arg(css(c.primary));
  s += QStringLiteral("QWidget#lumo-app-bar { background: transparent; color: %1; }\n").arg(css(appBarForeground));
  return s;
}

void applyLumaphoreTheme(QApplication& app) {
  // The application takes ownership of the style. If Fusion cannot be created, the current style
  // stays and the colours are still applied.
  if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  const auto& theme = lumaphoreTheme();
  app.setPalette(theme.palette());
  app.setStyleSheet(theme.styleSheet());
}

}  // namespace lumaphore::ui
