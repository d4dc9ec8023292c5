#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QString>

#include "lumaphore/platform/web_auth/desktop.hpp"

namespace lumaphore::platform::web_auth {

namespace {

constexpr int kXdgMimeTimeoutMs = 5000;
constexpr std::size_t kMaxSchemeLength = 64;

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool valid_scheme(const std::string& s) {
  if (s.empty() || s.size() > kMaxSchemeLength) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The executable as one quoted argument of a desktop entry's Exec key:
// ", `, $ and \ escaped inside the quotes, then \ escaped again because the
// value is a string, and % doubled. Empty when the path cannot be written.
QString quoted_exec(const std::string& path) {
  QString out = QStringLiteral("\"");
  for (QChar c : QString::fromStdString(path)) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
    if (c == u'"' || c == u'`' || c == u'$') {
      out += QStringLiteral("\\\\");
      out += c;
    } else if (c == u'\\') {
      out += QStringLiteral("\\\\\\\\");
    } else if (c == u'%') {
      out += QStringLiteral("%%");
    } else {
      out += c;
    }
  }
  out += u'"';
  return out;
}

class XdgSchemeRegistrar final : public SchemeRegistrar {
 public:
  explicit XdgSchemeRegistrar(std::string executable) : executable_(std::move(executable)) {}

  bool is_registered(const std::string& scheme) override {
    if (!valid_scheme(scheme)) return false;
    const QByteArray wanted = entry(scheme);
    QFile file(entry_path(scheme));
    if (wanted.isEmpty() || !file.open(QIODevice::ReadOnly) || file.readAll() != wanted) return false;
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mime_type(scheme)});
    if (!query.waitForFinished(kXdgMimeTimeoutMs) || query.exitCode() != 0) return false;
    return QString::fromUtf8(query.readAllStandardOutput()).trimmed() == entry_name(scheme);
  }

  bool register_handler(const std::string& scheme) override {
    if (!valid_scheme(scheme)) return false;
    const QByteArray content = entry(scheme);
    if (content.isEmpty()) return false;
    const QString dir = applications_dir();
    if (dir.isEmpty() || !QDir().mkpath(dir)) return false;
    QSaveFile file(entry_path(scheme));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) return false;
    QProcess set;
    set.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), entry_name(scheme), mime_type(scheme)});
    return set.waitForFinished(kXdgMimeTimeoutMs) && set.exitStatus() == QProcess::NormalExit && set.exitCode() == 0;
  }

 private:
  static QString applications_dir() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/applications");
  }
  static QString entry_name(const std::string& scheme) {
    return QString::fromStdString(scheme) + QStringLiteral("-handler.desktop");
  }
  static QString entry_path(const std::string& scheme) { return applications_dir() + u'/' + entry_name(scheme); }
  static QString mime_type(const std::string& scheme) {
    return QStringLiteral("x-scheme-handler/") + QString::fromStdString(scheme);
  }

  QByteArray entry(const std::string& scheme) const {
    const QString exec = quoted_exec(executable_);
    if (exec.isEmpty()) return {};
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Lumaphore\n"
                             "Exec=%1 %u\n"
                             "NoDisplay=true\n"
                             "Terminal=false\n"
                             "MimeType=%2;\n")
                             .arg(exec, mime_type(scheme));
    return text.toUtf8();
  }

  std::string executable_;
};

}  // namespace

std::unique_ptr<SchemeRegistrar> make_xdg_scheme_registrar(std::string executable) {
  return std::make_unique<XdgSchemeRegistrar>(std::move(executable));
}

}  // namespace lumaphore::platform::web_auth
