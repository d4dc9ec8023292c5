/*
 * Makes an executable the desktop's handler for a URL scheme, through a desktop entry file and the
 * xdg-mime tool. A request stops at the first step that settles it: a malformed scheme, a scheme
 * already done in this process, or a matching file that xdg-mime names as the default. Otherwise
 * the entry is written and xdg-mime is told to make it the default. Answers that need the tool
 * come later from Qt's event loop, so the calling thread must run one; the others come within the
 * call.
 */
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <set>

#include "lumaphore/platform/web_auth/desktop.hpp"

namespace lumaphore::platform::web_auth {

namespace {

constexpr std::size_t kMaxSchemeLength = 64;

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool valid_scheme(const std::string& s) {
  // The scheme becomes part of a file name, so length and characters are both bounded: 64
  // characters pass, 65 do not. With no slash allowed, the name cannot leave the applications
  // folder.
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
    // A control character such as a newline would break the line-based entry. The empty result
    // makes entry() empty, and the request is then answered with false.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
    if (c == u'"' || c == u'`' || c == u'$') {
      // Two backslashes go into the file: a$b is written a\\$b, read as the string a\$b, and
      // unquoted to a$b.
      out += QStringLiteral("\\\\");
      out += c;
    } else if (c == u'\\') {
      // Four backslashes in the file for one in the path: reading the string halves them to two,
      // unquoting to one.
      out += QStringLiteral("\\\\\\\\");
    } else if (c == u'%') {
      // A single % would start a field code such as %u.
      out += QStringLiteral("%%");
    } else {
      out += c;
    }
  }
  out += u'"';
  return out;
}

// Runs `program` with `arguments` in the background; `done` gets its
// standard output, or nothing when it failed to start, did not finish within
// `timeout` (it is then killed) or exited with an error. The process
// is a child of `owner`: when the owner goes, the process is ended and
// `done` is not called.
void run_in_background(QObject* owner, const QString& program, const QStringList& arguments,
                       std::chrono::milliseconds timeout, std::function<void(std::optional<QByteArray>)> done) {
  auto* process = new QProcess(owner);
  // Both slots below hold a copy of `finish`; sharing one callback means that whichever runs first
  // empties it for the other.
  auto callback = std::make_shared<std::function<void(std::optional<QByteArray>)>>(std::move(done));
  auto finish = [process, callback](std::optional<QByteArray> output) {
    if (!*callback) return;
    auto take = std::move(*callback);
    *callback = nullptr;
    // Deleted later, not here, because this runs inside one of the process's own signals.
    process->deleteLater();
    take(std::move(output));
  };
  QObject::connect(process, &QProcess::finished, process, [process, finish](int code, QProcess::ExitStatus status) {
    // A process killed at the deadline also ends here: it reports a crash exit, so `done` gets
    // nothing.
    if (status != QProcess::NormalExit || code != 0) {
      finish(std::nullopt);
      return;
    }
    finish(process->readAllStandardOutput());
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
    // A process that never started emits no finished signal, so this is its only answer. Other
    // errors are left to the finished signal or the deadline.
    if (error == QProcess::FailedToStart) finish(std::nullopt);
  });
  // A child of the process, so the timer goes when the process is deleted.
  auto* deadline = new QTimer(process);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, process, [process] { process->kill(); });
  deadline->start(timeout);
  // Started last, so the connections are in place for a failure reported at once.
  process->start(program, arguments);
}

class XdgSchemeRegistrar final : public SchemeRegistrar {
 public:
  XdgSchemeRegistrar(std::string executable, std::chrono::milliseconds timeout)
      : executable_(std::move(executable)), timeout_(timeout) {}

  ~XdgSchemeRegistrar() override {
    // Nobody hears the answers any more: the processes still running end.
    for (QProcess* process : owner_.findChildren<QProcess*>()) {
      // Disconnected before the kill, because waitForFinished can emit finished, and the slot
      // would then call `done` and use this object while it is being destroyed.
      process->disconnect();
      process->kill();
      // Bounded to a second for each process, so destruction can block for that long.
      process->waitForFinished(1000);
    }
  }

  void ensure_handler(const std::string& scheme, std::function<void(bool)> done) override {
    if (!valid_scheme(scheme)) {
      done(false);
      return;
    }
    if (done_.count(scheme) != 0) {
      done(true);
      return;
    }
    const QByteArray wanted = entry(scheme);
    if (wanted.isEmpty()) {
      done(false);
      return;
    }
    QFile file(entry_path(scheme));
    // Compared byte for byte: if the program now runs from another path, the Exec line differs and
    // the entry is written anew. A missing file takes the same way.
    if (!file.open(QIODevice::ReadOnly) || file.readAll() != wanted) {
      register_handler(scheme, std::move(done));
      return;
    }
    // The file alone proves nothing about the default, which may since have gone to another
    // program, so the desktop is asked.
    run_in_background(&owner_, QStringLiteral("xdg-mime"),
                      {QStringLiteral("query"), QStringLiteral("default"), mime_type(scheme)}, timeout_,
                      [this, scheme, done = std::move(done)](std::optional<QByteArray> output) mutable {
                        // The tool ends its answer with a newline, hence the trim.
                        if (output && QString::fromUtf8(*output).trimmed() == entry_name(scheme)) {
                          done_.insert(scheme);
                          done(true);
                          return;
                        }
                        // Reached for another default and for a failed or timed-out query alike.
                        // The second run has its own timeout, so an answer may take up to twice
                        // `timeout_`.
                        register_handler(scheme, std::move(done));
                      });
  }

 private:
  void register_handler(const std::string& scheme, std::function<void(bool)> done) {
    const QByteArray content = entry(scheme);
    const QString dir = applications_dir();
    if (content.isEmpty() || dir.isEmpty() || !QDir().mkpath(dir)) {
      done(false);
      return;
    }
    // Written to a temporary file and put in place by commit(), so a reader never sees half an
    // entry and a failed write leaves the old one.
    QSaveFile file(entry_path(scheme));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
      done(false);
      return;
    }
    run_in_background(&owner_, QStringLiteral("xdg-mime"),
                      {QStringLiteral("default"), entry_name(scheme), mime_type(scheme)}, timeout_,
                      [this, scheme, done = std::move(done)](std::optional<QByteArray> output) {
                        // Only success is remembered. After a failure the next request finds the
                        // file already matching and starts again from the query.
                        if (output) done_.insert(scheme);
                        done(output.has_value());
                      });
  }

 private:
  static QString applications_dir() {
    // Empty when no such location is known; register_handler then answers false.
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

  // Gives both the bytes written and the bytes compared, so a change to this text makes existing
  // files be rewritten at the next request.
  QByteArray entry(const std::string& scheme) const {
    const QString exec = quoted_exec(executable_);
    if (exec.isEmpty()) return {};
    // Both values go in with a single arg() call: a path containing %2 is escaped to %%2, and a
    // second call would take that for the place of the MIME type. %u stays for the desktop to
    // replace with the URL.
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
  std::chrono::milliseconds timeout_;
  // Parent of the processes still running.
  QObject owner_;
  // Schemes made (or found) this program's in this process.
  std::set<std::string> done_;
};

}  // namespace

std::unique_ptr<SchemeRegistrar> make_xdg_scheme_registrar(std::string executable, std::chrono::milliseconds timeout) {
  return std::make_unique<XdgSchemeRegistrar>(std::move(executable), timeout);
}

}  // namespace lumaphore::platform::web_auth
