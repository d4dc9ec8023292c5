// Every symbol of the interface shows, with only the fonts of the packages
// scripts/packages.txt names: the process's font configuration holds those
// fonts and no other. Every icon-bearing button (toolbar, app bar, device
// platform, menus, back buttons) must paint its icon; every text shown must
// find a glyph for each of its characters (glyph index 0 after font
// fallback is a missing glyph, drawn as a box).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QLabel>
#include <QMenu>
#include <QRawFont>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../features/viewer/viewer_test_support.hpp"
#include "lumaphore/app/features/auth/login_screen.hpp"
#include "lumaphore/app/features/devices/device_tile.hpp"
#include "lumaphore/app/features/devices/devices_screen.hpp"
#include "lumaphore/app/features/settings/settings_screen.hpp"
#include "lumaphore/app/features/viewer/remote_screen.hpp"
#include "lumaphore/app/features/viewer/viewer_toolbar.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/license_page.hpp"
#include "lumaphore/toolkit/licenses.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/toolkit/screenshot.hpp"
#include "lumaphore/ui/icons.hpp"
#include "lumaphore/ui/ime_toolbar.hpp"
#include "lumaphore/ui/layout.hpp"

namespace lumaphore::app {
namespace {

namespace fs = std::filesystem;
using engine::DeviceDto;
using engine::EngineResult;

// ---- the fonts of the listed packages, and no other ----

std::vector<std::string> listedPackages() {
  // One package per line. If the list cannot be opened the result is empty, which in the end makes
  // the glyph tests skip and not fail.
  std::vector<std::string> out;
  std::ifstream in(LUMAPHORE_PACKAGES_LIST);
  std::string line;
  while (std::getline(in, line)) {
    // The comment is cut before the blanks are trimmed, so a name followed by spaces and a comment
    // still comes out as the bare name.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(line.begin());
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Compares the end of the whole path, because a file extension alone would give just .gz for a
// .pcf.gz font. Capital letters do not match.
bool isFontFile(const std::string& path) {
  for (const char* ext : {".ttf", ".otf", ".ttc", ".otc", ".pfb", ".pcf.gz"}) {
    const std::string e(ext);
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// The font files the package manager installed for `packages`.
std::vector<std::string> fontFilesOf(const std::vector<std::string>& packages) {
  std::vector<std::string> out;
  std::string command = "dpkg-query -L";
  for (const auto& package : packages) {
    bool plain = !package.empty();
    // The name goes into a shell command, so one with any character outside letters, digits, dash,
    // dot and plus is left out instead of being quoted.
    for (char c : package) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '+');
    if (plain) command += " '" + package + "'";
  }
  // Packages that are not installed only cause messages on the error stream. The files of the
  // others are still listed.
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string path(buffer);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // The package listing also holds folders and documents. Links that lead to a regular font file
    // are accepted.
    if (isFontFile(path) && fs::is_regular_file(path)) out.push_back(path);
  }
  ::pclose(pipe);
  return out;
}

// Filled once by the environment below, then read by the fixture to decide whether there is
// anything to test with.
struct PackagedFonts {
  fs::path dir;
  std::vector<std::string> files;
};

PackagedFonts& packagedFonts() {
  static PackagedFonts fonts;
  return fonts;
}

// Before the application exists: a font configuration with only the fonts
// of the listed packages.
class PackagedFontsOnly : public ::testing::Environment {
 public:
  // Fontconfig reads the variable set at the end when it is first used, so all of this must happen
  // before the application loads a font.
  void SetUp() override {
    auto& fonts = packagedFonts();
    fonts.dir = fs::temp_directory_path() / ("lumaphore-glyphs-" + std::to_string(::getpid()));
    fs::remove_all(fonts.dir);
    fs::create_directories(fonts.dir / "fonts");
    // A cache of its own keeps the run from reading or writing the user's font cache.
    fs::create_directories(fonts.dir / "cache");
    int n = 0;
    for (const auto& file : fontFilesOf(listedPackages())) {
      fonts.files.push_back(file);
      // The running number keeps fonts with the same file name from different folders apart, as in
      // 0-Regular.ttf and 1-Regular.ttf. Without it the second link would fail because the name is
      // taken.
      fs::create_symlink(file, fonts.dir / "fonts" / (std::to_string(n++) + "-" + fs::path(file).filename().string()));
    }
    std::ofstream conf(fonts.dir / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
         << "  <dir>" << (fonts.dir / "fonts").string() << "</dir>\n"
         << "  <cachedir>" << (fonts.dir / "cache").string() << "</cachedir>\n"
         << "</fontconfig>\n";
    // Closing writes the buffered text out, so fontconfig finds a complete file.
    conf.close();
    ::setenv("FONTCONFIG_FILE", (fonts.dir / "fonts.conf").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // With the error code a folder that cannot be removed does not throw and spoil a finished run.
    fs::remove_all(packagedFonts().dir, ec);
  }
};

// Registered while the program's static objects are initialised, so it is in place before the
// tests run. GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] const auto* const kFonts = ::testing::AddGlobalTestEnvironment(new PackagedFontsOnly);

// ---- what is checked ----

std::string describe(const QWidget* w) {
  // Built from the widget up to its top parent, each name put in front, which gives a path such as
  // window/toolbar/button. A widget without an object name appears under its class name.
  std::string out;
  for (const QWidget* at = w; at != nullptr; at = at->parentWidget()) {
    const QString name = at->objectName().isEmpty() ? QString::fromLatin1(at->metaObject()->className())
                                                     : at->objectName();
    out = name.toStdString() + (out.empty() ? "" : "/" + out);
  }
  return out;
}

// Each character of `text` in `font`, after fallback, has a glyph.
void checkText(const QString& shown, const QFont& font, const std::string& where, std::vector<std::string>& problems) {
  QString text = shown;
  // Rich text is reduced to what the reader sees, so that tags and entities are not checked as
  // characters.
  if (Qt::mightBeRichText(text)) {
    QTextDocument doc;
    doc.setHtml(text);
    text = doc.toPlainText();
  }
  // Every ampersand is dropped, including one meant to be shown, so that character itself is not
  // checked.
  text.remove(QLatin1Char('&'));  // mnemonics
  // The layout below makes a single line, so the text is first cut at line feeds and at Unicode's
  // line and paragraph separators, which have no glyph of their own to find.
  for (const QString& line : text.split(QRegularExpression(QStringLiteral("[\\n\\x{2029}\\x{2028}]")))) {
    if (line.trimmed().isEmpty()) continue;
    QTextLayout layout(line, font);
    layout.beginLayout();
    // Glyph runs come from laid-out lines. Without this call there would be none and every text
    // would pass unchecked.
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
      for (const quint32 glyph : run.glyphIndexes()) {
        if (glyph == 0) {
          problems.push_back(where + ": a character of \"" + line.toStdString() + "\" has no glyph (font " +
                             run.rawFont().familyName().toStdString() + ")");
          // Leaves this run only. Fallback can split a line into several runs with different
          // fonts, and each of them may add its own problem.
          break;
        }
      }
    }
  }
}

// Walks `root`: buttons paint an icon or show text (or hold widgets that
// do), labels' texts and pictures show, menus' entries show, icon boxes
// paint their icon. Returns how many icon-bearing things were seen.
int checkTree(QWidget* root, std::vector<std::string>& problems) {
  // Callers compare the count with a minimum, so a page that has lost its icons altogether is
  // noticed even though nothing in it paints wrongly.
  int icons = 0;
  QList<QWidget*> all = root->findChildren<QWidget*>();
  // findChildren does not return the widget it is called on, and the root may itself be a menu or
  // a button. Hidden widgets are in the list too and are checked like the others.
  all.prepend(root);
  for (QWidget* w : all) {
    const std::string where = describe(w);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      const bool hasIcon = !b->icon().isNull();
      if (hasIcon) {
        ++icons;
        // Tried at the size the button really uses, since an icon may paint at one size and not at
        // another.
        if (!ui::icons::paintsSomething(b->icon(), b->iconSize().width()))
          problems.push_back(where + ": the icon paints nothing");
      }
      if (!b->text().isEmpty()) checkText(b->text(), b->font(), where, problems);
      // Child widgets excuse an empty button here because the walk comes to them too and checks
      // them for themselves.
      const bool holdsWidgets = !b->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty();
      // (A switch paints itself: it is checkable and has neither.)
      if (!hasIcon && b->text().trimmed().isEmpty() && !holdsWidgets && !b->isCheckable())
        problems.push_back(where + ": a button that shows nothing");
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      if (!l->pixmap().isNull()) {
        ++icons;
        if (!ui::icons::paintsSomething(QIcon(l->pixmap()), l->pixmap().width()))
          problems.push_back(where + ": the picture is empty");
      }
      if (!l->text().isEmpty()) checkText(l->text(), l->font(), where, problems);
    } else if (auto* box = dynamic_cast<ui::LumoIconBox*>(w)) {
      ++icons;
      if (!ui::icons::paintsSomething(box->icon(), 24)) problems.push_back(where + ": the icon paints nothing");
    } else if (auto* pill = dynamic_cast<ui::StatusPill*>(w)) {
      checkText(pill->label(), pill->font(), where, problems);
    } else if (auto* tabular = dynamic_cast<TabularText*>(w)) {
      checkText(tabular->text(), tabular->font(), where, problems);
    }
    // Menu entries are actions and not widgets, so the walk would never reach them by itself.
    // Their icons are checked but not added to the count.
    if (auto* menu = qobject_cast<QMenu*>(w)) {
      for (QAction* a : menu->actions()) {
        if (!a->icon().isNull() && !ui::icons::paintsSomething(a->icon())) problems.push_back(where + ": empty icon");
        if (!a->text().isEmpty()) checkText(a->text(), menu->font(), where, problems);
      }
    }
  }
  return icons;
}

std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += "  " + p + "\n";
  return out;
}

class Glyphs : public testing::ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    // Comes after the base SetUp because TearDown runs for a skipped test as well and undoes what
    // that set up.
    if (packagedFonts().files.empty()) GTEST_SKIP() << "no font files of the listed packages found (dpkg-query)";
    // Answers with the list as it is at the moment of the call.
    fake->handlers.listDevices = [this](const engine::ListDevicesArgs&) { return engine::FakeEngineApi::ready(hosts); };
    fake->handlers.localDeviceId = [](const engine::LocalDeviceIdArgs&) {
      return EngineResult<std::optional<std::string>>(std::optional<std::string>("me"));
    };
    fake->handlers.storedEmail = [](const engine::StoredEmailArgs&) {
      return EngineResult<std::optional<std::string>>(std::optional<std::string>("user@example.com"));
    };
  }
  void TearDown() override {
    // The window goes first, while the providers, the messenger and the fake engine its pages use
    // are still there.
    window.reset();
    // No event loop runs between tests, so objects waiting for a deferred delete have to be
    // flushed by hand before the base resets the shared state.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ViewerTest::TearDown();
  }
  // `page` in a shown window with a page stack.
  QWidget* show(QWidget* page) {
    // Replacing the window destroys the previous one together with its page, so pointers to an
    // earlier page are no longer valid.
    window = std::make_unique<QWidget>();
    window->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* stack = new toolkit::PageStack;
    layout->addWidget(stack);
    stack->set_root(page);
    window->resize(960, 640);
    window->show();
    // Lets work the page queued while it was built finish, such as loading the device list, so the
    // checks see the filled page.
    scheduler.run_microtasks();
    return page;
  }

  // One host for each platform icon. The last platform is an unusual one, and its icon must still
  // differ from the other five.
  std::vector<DeviceDto> hosts{
      DeviceDto{"a", "Studio", "macos", "host", true},        DeviceDto{"b", "Gaming PC", "windows", "host", true},
      DeviceDto{"c", "Workstation", "linux", "host", true},   DeviceDto{"d", "Phone", "ios", "host", true},
      DeviceDto{"e", "Tablet", "android", "host", true},      DeviceDto{"f", "Bell Labs", "plan9", "host", true},
  };
  toolkit::ProviderContainer providers;
  toolkit::Messenger messenger{scheduler};
  // Declared last, so it is also destroyed before the members its pages refer to.
  std::unique_ptr<QWidget> window;
};

TEST_F(Glyphs, OnlyTheListedPackagesFontsAreInUse) {
  // Shows that the configuration was really read; with no fonts at all the loop below would find
  // nothing wrong.
  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK KR")));
  for (const QString& family : QFontDatabase::families()) {
    EXPECT_FALSE(family.startsWith(QStringLiteral("DejaVu"))) << family.toStdString() << " is not from a listed package";
  }
}

TEST_F(Glyphs, DeviceListAppBarTilesAndMenus) {
  auto* screen = new DevicesScreen(DevicesEnv{&scheduler, &providers, nullptr, {}}, [] {});
  show(screen);
  // An assert, because the checks below rely on one tile per host: with six hosts at least 3 + 2 *
  // 6 = 15 icons are expected.
  ASSERT_EQ(screen->tiles().size(), hosts.size());
  std::vector<std::string> problems;
  // Three app-bar buttons, and per tile the platform icon and the menu button.
  EXPECT_GE(checkTree(window.get(), problems), 3 + 2 * static_cast<int>(hosts.size()));
  // The menus are walked on their own for their entries' texts and icons, and their count is not
  // used.
  for (auto* tile : screen->tiles()) checkTree(tile->menu(), problems);
  std::set<QString> platformIcons;
  for (auto* tile : screen->tiles()) {
    auto* box = tile->findChild<ui::LumoIconBox*>(QStringLiteral("lumo-icon-box"));
    ASSERT_NE(box, nullptr);
    platformIcons.insert(platformIcon(tile->device().platform));
  }
  EXPECT_EQ(platformIcons.size(), 6u) << "each platform has its own icon";
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST_F(Glyphs, ViewerToolbarInBothFullScreenStatesAndTheMenuButton) {
  ViewerLayoutActions actions{[] {}, [](const QString&) {}, [] {}, [] {}, [] {}, [] {}};
  auto* layout = new MobileViewerLayout(scheduler, new QWidget, QStringLiteral("korean"), actions);
  // The statistics button appears only when the layout has an overlay, so one is set before the
  // page is shown.
  layout->setStatsOverlay(new ConnectionStatsOverlay(scheduler, [] { return StatsReading{}; }));
  show(layout);
  const char* keys[] = {"toggle-full-screen", "send-clipboard", "open-settings", "disconnect",
                        "toggle-connection-stats", "hide-toolbar"};
  for (const char* key : keys) {
    auto* b = layout->button(key);
    ASSERT_NE(b, nullptr) << key;
    EXPECT_TRUE(ui::icons::paintsSomething(b->icon(), b->iconSize().width())) << key;
  }
  for (const bool fullScreen : {false, true}) {
    SCOPED_TRACE(fullScreen ? "full screen" : "windowed");
    layout->setFullScreen(fullScreen);
    // Called once in each turn. The settings folder is new, so the statistics are on in the
    // windowed turn and off in the full screen one.
    layout->toggleStats();
    std::vector<std::string> problems;
    EXPECT_GE(checkTree(layout, problems), static_cast<int>(std::size(keys)));
    EXPECT_TRUE(problems.empty()) << joined(problems);
  }
  // The round menu button paints its moon.
  layout->hideToolbar();
  // The button paints itself and has no icon to ask for, so its picture is taken. It is on screen
  // only while the toolbar is hidden.
  const QImage menu = toolkit::grab_widget(*layout->menuButton());
  int gold = 0;
  for (int y = 0; y < menu.height(); ++y)
    for (int x = 0; x < menu.width(); ++x) {
      // Counts yellowish pixels: strong red and green with little blue. A white or grey pixel
      // fails on blue, a dark one on red.
      const QColor c = menu.pixelColor(x, y);
      gold += c.red() > 150 && c.green() > 120 && c.blue() < 120;
    }
  // The margin of 40 keeps a few stray edge pixels from passing as the moon.
  EXPECT_GT(gold, 40);
}

TEST_F(Glyphs, SignInSettingsAndLicencePages) {
  struct Page {
    const char* name;
    std::function<QWidget*()> make;
  };
  // The licence page is built on this registry by reference, so the registry must outlive the
  // page.
  toolkit::LicenseRegistry registry;
  // One made-up entry gives the licence page a name and a text to show.
  registry.add_source([] {
    return std::vector<toolkit::LicenseEntry>{toolkit::LicenseEntry{{"libexample"}, "MIT Licence"}};
  });
  const Page pages[] = {
      {"sign-in", [&] { return new LoginScreen(AuthEnv{&scheduler, &providers, &messenger, {}}, [] {}); }},
      {"settings", [&] { return new SettingsScreen(SettingsEnv{&scheduler, &providers, &messenger}); }},
      {"licences", [&] { return new toolkit::LicensePage(registry, QStringLiteral("Lumaphore"), QStringLiteral("1.0")); }},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    std::vector<std::string> problems;
    EXPECT_GE(checkTree(show(page.make()), problems), 1);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    // Destroys the page inside the loop, while the registry and the callbacks still exist.
    // TearDown would come only after they are gone.
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
}  // namespace lumaphore::app
