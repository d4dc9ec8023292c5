#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "lumaphore/platform/web_auth/desktop.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"

namespace lumaphore::platform::web_auth {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `answer` is there (a safety bound only).
void wait_for(const std::optional<bool>& answer) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!answer && elapsed.elapsed() < 90000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// The user's desktop files are never touched: both folders are private.
struct XdgFolders {
  QTemporaryDir data, config;
  XdgFolders() {
    toolkit::testing::qt_application();
    ::setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  ~XdgFolders() {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  QString entry_path() const { return data.path() + "/applications/lumaphore-client-handler.desktop"; }
};

// An xdg-mime of the test's own first on the path: it writes its arguments
// to a log and, when told to, waits for a file to appear before it answers.
struct FakeXdgMime {
  QTemporaryDir bin;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakeXdgMime(const char* body) {
    QFile script(bin.path() + "/xdg-mime");
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nlog=%1/log\ngate=%1/go\n").arg(bin.path()).toUtf8());
    script.write(body);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ::setenv("PATH", (bin.path().toStdString() + ":" + saved_path).c_str(), 1);
  }
  ~FakeXdgMime() { ::setenv("PATH", saved_path.c_str(), 1); }
  QByteArray log() const {
    QFile file(bin.path() + "/log");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  void open_gate() const {
    QFile gate(bin.path() + "/go");
    EXPECT_TRUE(gate.open(QIODevice::WriteOnly));
  }
};

// The desktop's own xdg-mime, given all the time it needs (a script that,
// on a loaded machine, can take longer than the product waits).
constexpr std::chrono::milliseconds kGenerous = 60s;

TEST(XdgSchemeRegistrar, WritesTheDesktopEntryAndMakesItTheDefault) {
  XdgFolders folders;
  auto registrar = make_xdg_scheme_registrar("/opt/lumaphore dir/lumaphore_client", kGenerous);
  std::optional<bool> answer;
  registrar->ensure_handler(kCallbackScheme, [&answer](bool ok) { answer = ok; });
  wait_for(answer);
  ASSERT_EQ(answer, true);
  QFile entry(folders.entry_path());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QByteArray text = entry.readAll();
  EXPECT_TRUE(text.contains("Exec=\"/opt/lumaphore dir/lumaphore_client\" %u\n")) << text.constData();
  EXPECT_TRUE(text.contains("MimeType=x-scheme-handler/lumaphore-client;\n"));

  // Done once: the same registrar answers at once.
  std::optional<bool> again;
  registrar->ensure_handler(kCallbackScheme, [&again](bool ok) { again = ok; });
  EXPECT_EQ(again, true);
  // Another one (a later start of the program) asks the desktop and finds it so.
  auto later = make_xdg_scheme_registrar("/opt/lumaphore dir/lumaphore_client", kGenerous);
  std::optional<bool> found;
  later->ensure_handler(kCallbackScheme, [&found](bool ok) { found = ok; });
  wait_for(found);
  EXPECT_EQ(found, true);

  // A scheme that is not a scheme never reaches a file name or a command.
  for (const char* bad : {"../../evil", ""}) {
    std::optional<bool> refused;
    registrar->ensure_handler(bad, [&refused](bool ok) { refused = ok; });
    EXPECT_EQ(refused, false) << bad;
  }
}

// The desktop's tool may take seconds: the caller (the window's thread) does
// not wait for it; the answer comes from the event loop.
TEST(XdgSchemeRegistrar, NeverWaitsForTheDesktopTool) {
  XdgFolders folders;
  FakeXdgMime xdg_mime(
      "echo \"$*\" >> \"$log\"\n"
      "while [ ! -e \"$gate\" ]; do sleep 0.05; done\n"
      "exit 0\n");
  auto registrar = make_xdg_scheme_registrar("/usr/bin/lumaphore_client", 60s);
  std::optional<bool> answer;
  registrar->ensure_handler(kCallbackScheme, [&answer](bool ok) { answer = ok; });
  EXPECT_FALSE(answer.has_value()) << "answered before the tool finished";
  xdg_mime.open_gate();
  wait_for(answer);
  EXPECT_EQ(answer, true);
  EXPECT_EQ(xdg_mime.log(), "default lumaphore-client-handler.desktop x-scheme-handler/lumaphore-client\n");
}

TEST(XdgSchemeRegistrar, AToolThatFailsHangsOrIsMissingAnswersFalse) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no xdg-mime on the path at all
  };
  const Case cases[] = {
      {"fails", "exit 3\n"},
      {"hangs", "exec sleep 600\n"},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XdgFolders folders;
    std::optional<FakeXdgMime> xdg_mime;
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (c.body != nullptr) {
      xdg_mime.emplace(c.body);
    } else {
      ::setenv("PATH", "/nonexistent", 1);
    }
    // Ended well before the test's own bound; how soon does not matter.
    auto registrar = make_xdg_scheme_registrar("/usr/bin/lumaphore_client", 200ms);
    std::optional<bool> answer;
    registrar->ensure_handler(kCallbackScheme, [&answer](bool ok) { answer = ok; });
    wait_for(answer);
    EXPECT_EQ(answer, false);
    xdg_mime.reset();
    ::setenv("PATH", saved_path.c_str(), 1);
  }
}

TEST(XdgSchemeRegistrar, AnAnswerDueAfterTheRegistrarWentIsNotGiven) {
  XdgFolders folders;
  FakeXdgMime xdg_mime("exec sleep 600\n");
  bool called = false;
  {
    auto registrar = make_xdg_scheme_registrar("/usr/bin/lumaphore_client", 60s);
    registrar->ensure_handler(kCallbackScheme, [&called](bool) { called = true; });
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace lumaphore::platform::web_auth
