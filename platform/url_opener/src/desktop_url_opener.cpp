#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QUrl>

#include "lumaphore/platform/url_opener/url_opener.hpp"

namespace lumaphore::platform::url_opener {

namespace {

class DesktopUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    const QString text = QString::fromStdString(url);
    // xdg-open is given the address as its only argument; an address never
    // starts with '-', so it cannot be read as an option.
    if (text.isEmpty() || text.startsWith(u'-')) return false;
    const QString xdg_open = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!xdg_open.isEmpty()) return QProcess::startDetached(xdg_open, {text});
    return QDesktopServices::openUrl(QUrl(text, QUrl::StrictMode));
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_desktop_url_opener() { return std::make_unique<DesktopUrlOpener>(); }

}  // namespace lumaphore::platform::url_opener
