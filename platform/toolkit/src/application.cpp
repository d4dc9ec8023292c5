/*
 * Makes the first installed family of a fixed list of Noto Sans CJK fonts the application's
 * default font, and leaves the font alone when none is installed.
 */
#include "lumaphore/toolkit/application.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

namespace lumaphore::toolkit {

bool apply_application_font(QApplication& app) {
  const QStringList families = QFontDatabase::families();
  for (const char* wanted : {"Noto Sans CJK KR", "Noto Sans KR", "Noto Sans CJK JP", "Noto Sans CJK SC"}) {
    if (families.contains(QString::fromLatin1(wanted))) {
      QFont font(QString::fromLatin1(wanted));
      // pointSizeF() is -1 for a font sized in pixels; 10 points stand in then.
      font.setPointSizeF(app.font().pointSizeF() > 0 ? app.font().pointSizeF() : 10.0);
      app.setFont(font);
      return true;
    }
  }
  return false;
}

}  // namespace lumaphore::toolkit
