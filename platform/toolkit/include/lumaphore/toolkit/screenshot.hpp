#pragma once

// Renders a widget as it would appear on screen, also under Qt's offscreen
// platform and without showing it; for tests and for screenshots.

#include <string>

class QImage;
class QWidget;

namespace lumaphore::toolkit {

// The widget's picture at its current size, in device pixels.
QImage grab_widget(QWidget& widget);
// Writes the widget's picture as a PNG file; answers whether it was written.
bool save_widget_png(QWidget& widget, const std::string& path);

}  // namespace lumaphore::toolkit
