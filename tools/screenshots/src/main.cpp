// Renders every screen with made-up data into PNG files:
//   lumaphore_screenshots [--check] OUTPUT_FOLDER [NAME...]
// Only the named screens when names are given. With --check every file is
// read back and the run fails when a picture is blank (a flat colour or
// nearly so).

#include <QApplication>
#include <QDir>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumaphore/toolkit/application.hpp"
#include "lumaphore/ui/theme.hpp"
#include "stage.hpp"

namespace {

using lumaphore::screenshots::Screen;

// A screen's picture counts as drawn with at least this many colours and no
// colour covering more than this share of it.
constexpr std::size_t kMinColours = 16;
// Catches pictures that have enough colours but hardly any content: if 995 of 1000 pixels share
// one colour, the share is 0.995 and the picture counts as blank.
constexpr double kMaxShareOfOneColour = 0.99;

struct Verdict {
  bool ok = false;
  std::string text;
};

// Counts how often each colour occurs and judges the picture by its size, its number of colours
// and the share of the commonest one. The file is read back from disk, so a damaged or missing one
// fails as well.
Verdict inspect(const QString& path) {
  QImage image;
  if (!image.load(path)) return {false, "cannot be read"};
  // The loop below reads each row as an array of 32-bit QRgb values, which holds only after this
  // conversion.
  image = image.convertToFormat(QImage::Format_ARGB32);
  std::unordered_map<QRgb, std::size_t> counts;
  std::size_t top = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // The increment returns the new count, so the largest count is known after a single pass.
    for (int x = 0; x < image.width(); ++x) top = std::max(top, ++counts[row[x]]);
  }
  const std::size_t pixels = static_cast<std::size_t>(image.width()) * image.height();
  // An image without pixels gets the full share of 1.0, which avoids a division by zero and fails
  // the test below.
  const double share = pixels == 0 ? 1.0 : static_cast<double>(top) / static_cast<double>(pixels);
  char text[160];
  std::snprintf(text, sizeof text, "%dx%d, %zu colours, the commonest on %.1f%%", image.width(), image.height(),
                counts.size(), share * 100);
  // The size has to match the stage's window exactly, so a picture grabbed at another scale is
  // rejected however rich its content.
  const bool ok = image.width() == lumaphore::screenshots::kWindowWidth &&
                  image.height() == lumaphore::screenshots::kWindowHeight && counts.size() >= kMinColours &&
                  share <= kMaxShareOfOneColour;
  return {ok, text};
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--check] OUTPUT_FOLDER [NAME...]\n", program);
  return 2;
}

}  // namespace

// Exits with 0 when all went well, 1 when the scratch folder or a picture failed, and 2 for wrong
// arguments or an unknown screen name. A picture failing after an unknown name turns the 2 into a
// 1.
int main(int argc, char** argv) {
  bool check = false;
  std::string out;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (argv[i][0] == '-') {
      // Any other argument with a leading dash ends here, so an output folder cannot begin with
      // one unless written as "./-name".
      return usage(argv[0]);
    } else if (out.empty()) {
      out = argv[i];
    } else {
      only.emplace_back(argv[i]);
    }
  }
  if (out.empty()) return usage(argv[0]);

  // Offscreen, with private runtime and settings folders: nothing of the
  // user's is read or written.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // mkdtemp() replaces the X characters in place, so the string has to be writable, and the path
  // is taken from it only afterwards.
  std::string scratch = (std::filesystem::temp_directory_path() / "lumaphore-screenshots-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("screenshots: scratch folder");
    return 1;
  }
  const std::filesystem::path scratchDir(scratch);
  std::filesystem::create_directories(scratchDir / "runtime");
  // The XDG rules require the runtime folder to be accessible to its owner alone.
  std::filesystem::permissions(scratchDir / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (scratchDir / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratchDir / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (scratchDir / "state").c_str(), 1);

  int status = 0;
  {
    // Lives in an inner block so that the application is gone before the scratch folder is
    // removed.
    QApplication app(argc, argv);
    if (!lumaphore::toolkit::apply_application_font(app)) {
      std::fprintf(stderr, "screenshots: Noto Sans CJK is not installed; Hangul may not render\n");
    }
    // The look the application's entry gives the whole program.
    lumaphore::ui::applyLumaphoreTheme(app);
    std::filesystem::create_directories(out);

    std::vector<Screen> screens;
    for (auto group : {lumaphore::screenshots::authScreens, lumaphore::screenshots::deviceScreens, lumaphore::screenshots::viewerScreens,
                       lumaphore::screenshots::settingsScreens, lumaphore::screenshots::kitScreens}) {
      for (auto& s : group()) screens.push_back(std::move(s));
    }
    for (const auto& name : only) {
      bool known = false;
      // Unknown names are reported before drawing starts, but the known ones are still rendered.
      for (const auto& s : screens) known = known || s.name == name;
      if (!known) {
        std::fprintf(stderr, "screenshots: no screen named %s\n", name.c_str());
        status = 2;
      }
    }

    for (const auto& screen : screens) {
      if (!only.empty() && std::find(only.begin(), only.end(), screen.name) == only.end()) continue;
      const QString path = QDir(QString::fromStdString(out)).filePath(QString::fromStdString(screen.name + ".png"));
      {
        // Each screen gets its own stage, destroyed at the end of this block before the next is
        // built, so no handlers or global state carry over between pictures.
        lumaphore::screenshots::Stage stage;
        screen.build(stage);
        if (!stage.picture().save(path, "PNG")) {
          std::fprintf(stderr, "%s: could not be written\n", path.toLocal8Bit().constData());
          status = 1;
          // Skips the check, which would otherwise inspect a file left there by an earlier run.
          continue;
        }
      }
      if (check) {
        const Verdict verdict = inspect(path);
        std::printf("%-32s %s%s\n", (screen.name + ".png").c_str(), verdict.text.c_str(),
                    verdict.ok ? "" : "  <- BLANK");
        if (!verdict.ok) status = 1;
      } else {
        std::printf("%s\n", path.toLocal8Bit().constData());
      }
    }
  }
  // A failed removal of the scratch folder does not change the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(scratchDir, ignored);
  return status;
}
