#include "lumaphore/toolkit/screenshot.hpp"

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace lumaphore::toolkit {

QImage grab_widget(QWidget& widget) {
  widget.ensurePolished();
  if (!widget.testAttribute(Qt::WA_WState_Created) && !widget.isVisible()) {
    // Lay out a widget that was never shown, so the picture matches its size.
    widget.setAttribute(Qt::WA_DontShowOnScreen, true);
    widget.show();
  }
  return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

bool save_widget_png(QWidget& widget, const std::string& path) {
  return grab_widget(widget).save(QString::fromStdString(path), "PNG");
}

}  // namespace lumaphore::toolkit
