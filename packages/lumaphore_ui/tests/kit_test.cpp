// The widget kit under the offscreen platform: sizes, colours per state,
// pixel samples, the licence asset and its registration.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"
#include "lumaphore/ui/icons.hpp"
#include "lumaphore/ui/ime_toolbar.hpp"
#include "lumaphore/ui/layout.hpp"
#include "lumaphore/ui/licenses.hpp"
#include "lumaphore/ui/mark.hpp"
#include "lumaphore/ui/theme.hpp"

namespace lumaphore::ui {
namespace {

using toolkit::testing::WithQtApplication;

// Fixture for the tests that use widgets, pixmaps or the built asset. The parser, size and blur
// tests run as plain tests without it.
struct Kit : ::testing::Test, WithQtApplication {};

TEST(LicenseAsset, BlocksBecomeEntries) {
  // Written out here and not shared with the parser, so a change to the separator on one side
  // makes these cases fail.
  const std::string sep = "\n\n=====\n\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<toolkit::LicenseEntry> entries;
  };
  // 102400 characters, enough to show whether a long text is cut short.
  const std::string big(100 * 1024, 'x');
  const Case cases[] = {
      {"header only", "Third-party notices", {}},
      {"one block", "header" + sep + "PACKAGES:\nfoo (1.2, MIT)\n\nLicence text\nsecond line",
       {{{"foo"}, "Licence text\nsecond line"}}},
      {"block without the packages header is skipped",
       "header" + sep + "Just some text\n\nmore" + sep + "PACKAGES:\nbar\n\nT", {{{"bar"}, "T"}}},
      {"several packages, blanks dropped, names trimmed",
       "h" + sep + "PACKAGES:\n  a (1)\n\tb\n (only version)\n\ntext", {{{"a", "b"}, "text"}}},
      {"text runs to the end of its block and keeps empty lines",
       "h" + sep + "PACKAGES:\na\n\none\n\ntwo" + sep + "PACKAGES:\nb\n\nthree", {{{"a"}, "one\n\ntwo"}, {{"b"}, "three"}}},
      {"block without an empty line is skipped", "h" + sep + "PACKAGES:\na\nno text", {}},
      {"a 100 KB licence", "h" + sep + "PACKAGES:\nbig (9)\n\n" + big, {{{"big"}, big}}},
      {"the header is skipped even when it looks like a block", "PACKAGES:\nh\n\nx", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole lists, so an extra, missing or reordered entry fails as well as a wrong name
    // or text.
    EXPECT_EQ(parseLicenseAsset(c.text), c.entries);
  }
}

TEST_F(Kit, TheBuiltAssetNamesTheLinkedLibraries) {
  const auto entries = loadEngineLicenses(QStringLiteral(":/") + QString::fromUtf8(kEngineLicenseAsset));
  // Stops the test here, since without entries the checks on names and on the registry would only
  // repeat the same failure.
  ASSERT_FALSE(entries.empty());
  std::set<std::string> names;
  for (const auto& e : entries) {
    EXPECT_FALSE(e.text.empty());
    names.insert(e.packages.begin(), e.packages.end());
  }
  for (const char* expected : {"libavcodec59", "libswscale6", "libssl3", "libqt6core6", "nlohmann-json3-dev"})
    EXPECT_TRUE(names.count(expected)) << expected;
  // A resource that cannot be opened gives an empty list and a message on stderr, not an
  // exception.
  EXPECT_TRUE(loadEngineLicenses(QStringLiteral(":/no/such/asset.txt")).empty());

  // The registry lives as long as the process, so another test may already have registered the
  // source. Two calls raise the count from 0 to 1, or leave it at 1.
  const auto before = licenseRegistry().source_count();
  registerEngineThirdPartyLicenses();
  registerEngineThirdPartyLicenses();
  EXPECT_EQ(licenseRegistry().source_count(), before + (before == 0 ? 1u : 0u));
  EXPECT_EQ(licenseRegistry().source_count(), 1u);
  EXPECT_FALSE(licenseRegistry().packages().empty());

  // The licence page opens over the page stack with the version.
  toolkit::PageStack stack;
  auto* home = new QWidget;
  stack.set_root(home);
  // The home widget is the stack's root, so the page is pushed on that stack and the depth becomes
  // 2. Without a stack it would open as its own window.
  auto* page = showLumaphoreLicenses(home, QStringLiteral("1.2.3"));
  EXPECT_EQ(stack.depth(), 2);
  EXPECT_EQ(stack.top(), page);
  auto* version = page->findChild<QLabel*>(QStringLiteral("license-version"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->text(), QStringLiteral("1.2.3"));
  // Opening the page registers the source again, and the guard keeps the count at 1.
  EXPECT_EQ(licenseRegistry().source_count(), 1u);
}

TEST(MarkSize, KeepsTheExactFractionalHeight) {
  // 110 * 724 / 824 is about 96.65; a height rounded to 97 would fail the tolerance of 0.005.
  const QSizeF s = markSize(110);
  EXPECT_DOUBLE_EQ(s.width(), 110);
  EXPECT_NEAR(s.height(), 96.65, 0.005);
  EXPECT_DOUBLE_EQ(markSize(824).height(), 724);
}

// Reads the pixel at a point given in design units. The factor comes from the image's real pixel
// width, so the same point works at other sizes: at 220 pixels wide, (260, 330) maps to (69, 88).
QColor pixel(const QImage& image, qreal design_x, qreal design_y) {
  const qreal s = image.width() / 824.0;
  return image.pixelColor(static_cast<int>(design_x * s), static_cast<int>(design_y * s));
}

TEST_F(Kit, MarkIsGoldenOrMutedAtTheMoon) {
  const QImage golden = renderMark(220, false);
  const QImage muted = renderMark(220, true);
  // 220 * 724 / 824 is about 193.3, rounded to 193.
  ASSERT_EQ(golden.size(), QSize(220, 193));
  // Inside the crescent (left of the cut-out circle).
  const QColor g = pixel(golden, 260, 330);
  // (260, 330) is about 134 units from the disc's centre, within its radius of 178, and about 239
  // from the centre of the cut circle, beyond its radius of 160.
  const QColor m = pixel(muted, 260, 330);
  // The two forms are told apart by hue and not by exact values: gold has more red than blue, the
  // muted form more blue than red.
  EXPECT_GT(g.red(), g.blue() + 40) << g.name().toStdString();
  EXPECT_GT(m.blue(), m.red() + 10) << m.name().toStdString();
  // The frame is the light solid colour in both forms.
  for (const QImage* image : {&golden, &muted}) {
    // x = 20 is the middle of the frame's left band, which runs from 0 to 40.
    const QColor f = pixel(*image, 20, 300);
    EXPECT_GT(f.red(), 220);
    EXPECT_GT(f.blue(), 230);
  }
  // The screen's dark gradient inside the cut-out of the moon.
  const QColor screen = pixel(muted, 700, 100);
  EXPECT_LT(screen.red(), 60);
  // Cached: the same image again.
  EXPECT_EQ(renderMark(220, false).cacheKey(), golden.cacheKey());

  LumaphoreMark widget(110, true);
  // The widget rounds the height of 96.65 up to 97.
  EXPECT_EQ(widget.size(), QSize(110, 97));
  const QImage shot = widget.grab().toImage();
  const QColor w = pixel(shot, 260, 330);
  EXPECT_GT(w.blue(), w.red());
}

TEST(Blur, SpreadsSymmetricallyAndKeepsCoverage) {
  QImage image(21, 21, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // One opaque pixel in the middle. A sigma of 2 reaches 6 pixels, so the spread stays between 4
  // and 16 and nothing is lost over the edges.
  image.setPixel(10, 10, qRgba(255, 255, 255, 255));
  blurImage(image, 2.0);
  // Compares points at equal distances on both sides, 2 pixels along the row and then 3 along the
  // column, so each pass is checked.
  EXPECT_EQ(qAlpha(image.pixel(8, 10)), qAlpha(image.pixel(12, 10)));
  EXPECT_EQ(qAlpha(image.pixel(10, 7)), qAlpha(image.pixel(10, 13)));
  EXPECT_GT(qAlpha(image.pixel(10, 10)), qAlpha(image.pixel(12, 10)));
  EXPECT_GT(qAlpha(image.pixel(12, 10)), 0);
  int total = 0;
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 21; ++x) total += qAlpha(image.pixel(x, y));
  // The blurred alpha should still add up to the one opaque pixel. The tolerance is needed because
  // every pixel is rounded to a whole number, which drops the faint outer ones.
  EXPECT_NEAR(total, 255, 30);
}

TEST_F(Kit, ImeToolbarShowsTheLayoutByGlyphAndColour) {
  const auto& c = lumaphoreTheme().colors;
  struct Case {
    const char* layout;
    const char* glyph;
    QColor border;
    QColor badge;
    const char* accessible;
  };
  // Just the Korean case takes the primary colour and the Korean label. Japanese has a glyph of
  // its own but otherwise matches English, and an empty layout behaves like English.
  const Case cases[] = {
      {"korean", "한", withOpacity(c.primary, 0.70), c.primary, "Host IME: Korean"},
      {"japanese", "あ", withOpacity(c.outline, 0.50), c.outline, "Host IME: English"},
      {"english", "A", withOpacity(c.outline, 0.50), c.outline, "Host IME: English"},
      {"", "A", withOpacity(c.outline, 0.50), c.outline, "Host IME: English"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.layout);
    ImeToolbar bar(QString::fromUtf8(k.layout), {}, {});
    EXPECT_EQ(bar.glyph()->text(), QString::fromUtf8(k.glyph));
    EXPECT_EQ(bar.borderColor(), k.border);
    EXPECT_EQ(bar.badge()->fillColor(), k.badge);
    EXPECT_EQ(bar.badge()->accessibleName(), QString::fromUtf8(k.accessible));
    // No layout manages the bar, so it has to be given its size before it is measured and grabbed.
    bar.resize(bar.sizeHint());
    EXPECT_GE(bar.width(), 44);
    EXPECT_GE(bar.height(), 44);
    // The badge's centre shows its fill.
    const QImage badge = bar.badge()->grab().toImage();
    const QColor centre = badge.pixelColor(5, 5);
    EXPECT_NEAR(centre.red(), k.badge.red(), 24);
    EXPECT_NEAR(centre.blue(), k.badge.blue(), 24);
  }
}

TEST_F(Kit, ImeToolbarTapTogglesAndThePickerSetsALayout) {
  QWidget window;
  window.resize(400, 300);
  int toggles = 0;
  std::vector<QString> chosen;
  auto* bar = new ImeToolbar(QStringLiteral("japanese"), [&] { ++toggles; },
                             [&](const QString& l) { chosen.push_back(l); }, &window);
  // The window has no layout either; the bar needs a real size for the click at its centre to land
  // on it.
  bar->resize(bar->sizeHint());
  window.show();
  QTest::mouseClick(bar, Qt::LeftButton);
  EXPECT_EQ(toggles, 1);

  auto picker = bar->showLayoutPicker();
  ASSERT_NE(picker.widget(), nullptr);
  // The active layout is Japanese here, so no row of the picker is marked.
  EXPECT_EQ(picker.widget()->findChild<QLabel*>(QStringLiteral("ime-picker-check")), nullptr)
      << "no check mark for a layout the picker does not list";
  EXPECT_EQ(picker.widget()->findChild<QLabel*>(QStringLiteral("ime-picker-title"))->text(),
            QStringLiteral("입력 소스 선택"));
  // Closed without a choice. The later check that english is the sole entry in chosen also shows
  // that this close reported nothing.
  picker.close();

  // The picker is opened again after the change, and now the Korean row carries the check mark and
  // the English one does not.
  bar->setActiveLayout(QStringLiteral("korean"));
  auto second = bar->showLayoutPicker();
  auto* korean = second.widget()->findChild<QPushButton*>(QStringLiteral("ime-picker-korean"));
  ASSERT_NE(korean, nullptr);
  EXPECT_NE(korean->findChild<QLabel*>(QStringLiteral("ime-picker-check")), nullptr);
  auto* english = second.widget()->findChild<QPushButton*>(QStringLiteral("ime-picker-english"));
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->findChild<QLabel*>(QStringLiteral("ime-picker-check")), nullptr);
  // One click on a row must report the layout through the callback, close the picker and make its
  // result ready with the same value.
  english->click();
  EXPECT_EQ(chosen, std::vector<QString>{QStringLiteral("english")});
  EXPECT_FALSE(second.is_open());
  ASSERT_TRUE(second.result().is_ready());
  EXPECT_EQ(second.result().value(), QStringLiteral("english"));
  // Still 1 from the tap on the bar: picking a layout must not count as a toggle.
  EXPECT_EQ(toggles, 1);
}

TEST_F(Kit, SkyPillAndIconBoxPaintTheirColours) {
  LumoSkyBackground sky;
  sky.resize(200, 400);
  const QImage image = sky.grab().toImage();
  // Row 1 and row 398 lie just inside the edges of the 400 pixel high image, so they show the two
  // ends of the sky.
  const QColor top = image.pixelColor(100, 1);
  const QColor bottom = image.pixelColor(100, 398);
  EXPECT_GT(top.blue(), bottom.blue());
  // Star positions are fractions of the widget's size: 0.09 of 200 and 0.08 of 400 give the pixel
  // (18, 32).
  const QColor star = image.pixelColor(static_cast<int>(0.09 * 200), static_cast<int>(0.08 * 400));
  EXPECT_GT(star.red(), top.red() + 40) << "a star is lighter than the sky";
  EXPECT_EQ(skyStars().size(), 8u);

  const QColor green = lumaphoreTheme().colors.tertiary;
  StatusPill pill(QStringLiteral("연결됨"), green);
  pill.resize(pill.sizeHint());
  const QImage p = pill.grab().toImage();
  // Samples the status dot, 16 pixels from the left at half the height. The tolerances leave room
  // for small colour differences.
  const QColor dot = p.pixelColor(16, p.height() / 2);
  EXPECT_NEAR(dot.green(), green.green(), 20);
  EXPECT_NEAR(dot.red(), green.red(), 30);

  LumoIconBox box(QString(), green);
  // Grabbed without a resize, so the 44 by 44 size checked next is the box's own.
  const QImage b = box.grab().toImage();
  EXPECT_EQ(b.size(), QSize(44, 44));
  EXPECT_GT(b.pixelColor(22, 22).alpha(), 0);
  EXPECT_NE(b.pixelColor(0, 0), b.pixelColor(22, 22)) << "rounded corner";
}

// Qt keeps every size an icon is shown at in its pixmap cache, under the key
// of the pixmap it was made from. An icon asked for again (the next screen
// built, the next session's toolbar) finds the copy the last one left there,
// rather than adding one more.
TEST_F(Kit, AnIconAskedForAgainFindsTheSizesAlreadyShown) {
  const QColor ink(0x20, 0x40, 0x60);
  // Each case holds a pointer to the icon function, so every lookup below builds a new icon.
  const struct {
    const char* name;
    QIcon (*icon)(const QColor&);
  } cases[] = {{"settings", icons::settings}, {"refresh", icons::refresh}, {"more", icons::moreVert},
               {"disconnect", icons::linkOff}, {"computer", icons::computer}};
  constexpr int kShownAt = 22;  // neither of the drawn sizes: a scaled copy
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The icon is a temporary and is gone after this line, so an equal key on the next line must
    // come from a cache outside it.
    const qint64 shown = c.icon(ink).pixmap(kShownAt, kShownAt).cacheKey();
    EXPECT_EQ(c.icon(ink).pixmap(kShownAt, kShownAt).cacheKey(), shown);
    EXPECT_NE(c.icon(Qt::red).pixmap(kShownAt, kShownAt).cacheKey(), shown) << "another colour, another icon";
  }
}

TEST_F(Kit, ThemeAndPageHaveTheirPieces) {
  const auto& t = lumaphoreTheme();
  EXPECT_EQ(t.colors.primary, QColor(0xFFD4AF5F));
  EXPECT_EQ(t.colors.surfaceContainerHighest, QColor(0xFF222652));
  EXPECT_EQ(t.palette().color(QPalette::Window), QColor(0xFF070818));
  EXPECT_TRUE(t.styleSheet().contains(QStringLiteral("border-radius: 14px")));

  auto* body = new LumoCenteredBody({new LumoHeading(QStringLiteral("제목"), QStringLiteral("부제"))},
                                    new LumoFootnote(QStringLiteral("note")));
  LumoScaffold page(QStringLiteral("Title"), {}, body, 640);
  page.resize(800, 600);
  page.show();
  ASSERT_NE(page.appBar(), nullptr);
  EXPECT_LE(body->maximumWidth(), 640);
  EXPECT_LE(body->column()->width(), 380);
  // The body fills the page below the bar, centred, up to its width limit.
  EXPECT_EQ(body->width(), 640);
  // The 640 pixel body is centred in 800 pixels, which leaves (800 - 640) / 2 = 80 on each side.
  EXPECT_EQ(body->x(), 80);
  EXPECT_EQ(body->y() + body->height(), 600);
  auto* wide = new QWidget;
  // With no title and a width limit of 0 the content gets the whole 800 by 600 area: no bar takes
  // space and no limit applies.
  LumoScaffold full(std::nullopt, {}, wide, 0);
  full.resize(800, 600);
  full.show();
  EXPECT_EQ(wide->geometry(), QRect(0, 0, 800, 600));
  LumoScaffold bare(std::nullopt, {}, new QWidget, 0);
  EXPECT_EQ(bare.appBar(), nullptr);
}

}  // namespace
}  // namespace lumaphore::ui
