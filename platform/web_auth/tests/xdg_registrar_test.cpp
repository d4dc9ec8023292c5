#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

#include "lumaphore/platform/web_auth/desktop.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"

namespace lumaphore::platform::web_auth {
namespace {

// The user's desktop files are never touched: both folders are private.
TEST(XdgSchemeRegistrar, WritesTheDesktopEntryAndMakesItTheDefault) {
  toolkit::testing::qt_application();
  QTemporaryDir data, config;
  ASSERT_TRUE(data.isValid() && config.isValid());
  ::setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
  ::setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");

  auto registrar = make_xdg_scheme_registrar("/opt/lumaphore dir/lumaphore_client");
  EXPECT_FALSE(registrar->is_registered(kCallbackScheme));
  ASSERT_TRUE(registrar->register_handler(kCallbackScheme));
  QFile entry(data.path() + "/applications/lumaphore-client-handler.desktop");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QByteArray text = entry.readAll();
  EXPECT_TRUE(text.contains("Exec=\"/opt/lumaphore dir/lumaphore_client\" %u\n")) << text.constData();
  EXPECT_TRUE(text.contains("MimeType=x-scheme-handler/lumaphore-client;\n"));
  EXPECT_TRUE(registrar->is_registered(kCallbackScheme));

  // A scheme that is not a scheme never reaches a file name or a command.
  EXPECT_FALSE(registrar->register_handler("../../evil"));
  EXPECT_FALSE(registrar->register_handler(""));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace lumaphore::platform::web_auth
