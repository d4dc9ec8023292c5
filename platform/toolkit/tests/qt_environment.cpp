#include "lumaphore/toolkit/testing/qt_environment.hpp"

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lumaphore/toolkit/application.hpp"

namespace lumaphore::toolkit::testing {

namespace {

struct RuntimeDir {
  std::string path;
  ~RuntimeDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

QApplication& qt_application() {
  static RuntimeDir runtime_dir;
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumaphore-ui-XXXXXX").string();
    if (char* made = ::mkdtemp(tmpl.data())) {
      runtime_dir.path = made;
      ::setenv("XDG_RUNTIME_DIR", made, 1);
    }
    static int argc = 1;
    static char name[] = "lumaphore-tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    apply_application_font(*a);
    return a;
  }();
  return *app;
}

}  // namespace lumaphore::toolkit::testing

// Fontconfig keeps a few process-wide allocations of its configuration until
// exit; they are not leaks of ours. LeakSanitizer reads this hook when the
// tests are built with it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
