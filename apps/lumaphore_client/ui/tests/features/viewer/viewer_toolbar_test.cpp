// The viewer's toolbar and menu button: geometry, snapping, auto-hide, the
// statistics switch and its file, which of the two is on screen, and toolbar
// buttons that stay where they are whatever the session does.

#include <QToolButton>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lumaphore/app/features/viewer/viewer_toolbar.hpp"
#include "viewer_test_support.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;

TEST(MenuButtonGeometry, TableOfAreas) {
  struct Case {
    double w, h, a, c, b;
  };
  // The second and third areas are too small for the usual margins. The expected numbers then stop
  // at 1 or 0 instead of turning negative.
  for (const auto& c : std::vector<Case>{{1280, 800, 1192, 88, 576}, {1280, 100, 1192, 26, 1}, {60, 40, 1, 0, 1}}) {
    SCOPED_TRACE(c.w);
    const auto g = MenuButtonGeometry::of(c.w, c.h);
    EXPECT_DOUBLE_EQ(g.a, c.a);
    EXPECT_DOUBLE_EQ(g.c, c.c);
    EXPECT_DOUBLE_EQ(g.b, c.b);
  }
  // A position is a pair of fractions, not pixels. {1, 0} in 1280 by 800 gives x = 20 + 1192 =
  // 1212 and y = 88. {0, 1} in the low area gives x = 20 and y = 26 + 1 = 27.
  EXPECT_EQ(MenuButtonGeometry::of(1280, 800).topLeft({1, 0}), QPointF(1212, 88));
  EXPECT_EQ(MenuButtonGeometry::of(1280, 100).topLeft({0, 1}), QPointF(20, 27));
}

// The counters show which actions reached the caller. The callbacks capture the fixture, so the
// layouts are locals of the tests and are gone before it.
class Toolbar : public testing::ViewerTest {
 protected:
  std::unique_ptr<MobileViewerLayout> make() {
    ViewerLayoutActions actions{.onToggleIme = [this] { ++toggles; },
                                .onSetLayout = [](const QString&) {},
                                .onToggleFullScreen = [this] { ++fullScreen; },
                                .onOpenSettings = [this] { ++settings; },
                                .onDisconnect = [] {},
                                .onSendClipboard = [] {}};
    auto l = std::make_unique<MobileViewerLayout>(scheduler, new QWidget, QStringLiteral("korean"), actions);
    // The pixel numbers in the tests, such as 1192, 576 and 88, hold for this size only.
    l->resize(1280, 800);
    // Lets the widget count as visible and be laid out without a window appearing on the screen.
    l->setAttribute(Qt::WA_DontShowOnScreen);
    l->show();
    return l;
  }
  // Comparing the two flags with != fails both when the two are shown together and when neither
  // is, which would leave the user without any control.
  bool exactlyOne(const MobileViewerLayout& l) {
    return l.toolbar()->isVisible() != l.menuButton()->isVisible();
  }
  int toggles = 0, fullScreen = 0, settings = 0;
};

// The first settings click comes at 3 s and the toolbar still hides at 4 s. After the tap the full
// screen click also comes at 3 s, but it starts the 4 s again, so the toolbar is still there at 6
// s and goes at 7 s.
TEST_F(Toolbar, HidesAfterFourSecondsAndSettingsDoesNotReArm) {
  auto l = make();
  EXPECT_TRUE(l->toolbar()->isVisible());
  EXPECT_TRUE(exactlyOne(*l));
  EXPECT_EQ(l->toolbar()->objectName(), "viewer-toolbar");
  scheduler.advance(3s);
  l->button("open-settings")->click();
  EXPECT_EQ(settings, 1);
  scheduler.advance(1s);
  EXPECT_FALSE(l->toolbarVisible());
  EXPECT_TRUE(exactlyOne(*l));
  EXPECT_EQ(l->menuButton()->pos(), QPoint(1212, 88));  // the default place, top of the right edge
  l->menuButton()->onTap();
  EXPECT_TRUE(l->toolbarVisible());
  scheduler.advance(3s);
  l->button("toggle-full-screen")->click();  // a re-arming action
  scheduler.advance(3s);
  EXPECT_TRUE(l->toolbarVisible());
  EXPECT_EQ(fullScreen, 1);
  scheduler.advance(1s);
  EXPECT_FALSE(l->toolbarVisible());
  l->showToolbar();
  l->button("hide-toolbar")->click();
  EXPECT_FALSE(l->toolbarVisible());
  EXPECT_TRUE(exactlyOne(*l));
}

// A drag is given in pixels relative to where the button is, and the button starts at {1, 0}. The
// free height and width for 1280 by 800 are 576 and 1192, so half of each moves the position by
// 0.5. Exactly the middle counts as the right edge.
TEST_F(Toolbar, DragSnapsToTheNearerEdgeAndIsSaved) {
  auto l = make();
  l->hideToolbar();
  l->dragMenuButton({-0.5 * 1192, 0.5 * 576});  // to x = 0.5: the right edge
  l->endMenuButtonDrag();
  EXPECT_EQ(l->menuButtonPosition(), (MenuButtonPosition{1, 0.5}));
  EXPECT_EQ(readMenuButtonPosition(), (MenuButtonPosition{1, 0.5}));
  // The first drag snapped back to x = 1, so this one ends at 1 - 0.51 = 0.49.
  l->dragMenuButton({-0.51 * 1192, 0});  // to x = 0.49: the left edge
  l->endMenuButtonDrag();
  EXPECT_EQ(l->menuButtonPosition(), (MenuButtonPosition{0, 0.5}));
  // The left margin is 20, and half of the height range puts the top at 88 + 0.5 * 576 = 376.
  EXPECT_EQ(l->menuButton()->pos(), QPoint(20, 88 + 288));
  // A second layout starts from the saved position, not from the default.
  auto again = make();
  EXPECT_EQ(again->menuButtonPosition(), (MenuButtonPosition{0, 0.5}));
}

TEST_F(Toolbar, StatisticsSwitchOnlyWithTheOverlayAndRemembered) {
  auto l = make();
  EXPECT_FALSE(l->button("toggle-connection-stats")->isVisible());
  auto* overlay = new QWidget;
  overlay->resize(200, 60);
  l->setStatsOverlay(overlay);
  auto* stats = l->button("toggle-connection-stats");
  EXPECT_TRUE(stats->isVisible());
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_EQ(stats->toolTip(), "연결 통계");
  stats->click();
  EXPECT_TRUE(overlay->isVisible());
  // 12 pixels from the left and from the bottom edge. The height is read from the widget because
  // the layout may have changed it.
  EXPECT_EQ(overlay->pos(), QPoint(12, 800 - 12 - overlay->height()));
  EXPECT_EQ(stats->toolTip(), "연결 통계 숨기기");
  // The file's existence is the setting: switching off deletes it.
  EXPECT_TRUE(std::filesystem::exists(settingsDir() / "connection_stats_on"));
  // Made while the file exists, so it starts with the statistics on although it has no overlay
  // yet.
  auto again = make();
  EXPECT_TRUE(again->statsVisible());
  stats->click();
  EXPECT_FALSE(std::filesystem::exists(settingsDir() / "connection_stats_on"));
}

// Where each control of the toolbar that is shown is, by key, in the layout's
// coordinates ("x,y wxh").
std::map<std::string, std::string> shownControls(const MobileViewerLayout& l) {
  std::map<std::string, std::string> out;
  for (auto* w : l.toolbar()->findChildren<QWidget*>()) {
    // A widget inside a hidden parent is not visible either, so this leaves out whole hidden
    // groups.
    if (!w->isVisible()) continue;
    // Containers, labels and other helpers are skipped. The input-method control is no tool
    // button, so it is recognised by its object name.
    if (!qobject_cast<QToolButton*>(w) && w->objectName() != QStringLiteral("ime-toolbar")) continue;
    // Measured from the layout and not from the toolbar, so a toolbar that moves or grows as a
    // whole shows up as well.
    const QPoint at = w->mapTo(&l, QPoint(0, 0));
    out[w->objectName().toStdString()] = QStringLiteral("%1,%2 %3x%4")
                                              .arg(at.x())
                                              .arg(at.y())
                                              .arg(w->width())
                                              .arg(w->height())
                                              .toStdString();
  }
  return out;
}

// A pointer resting on a control while the session goes on must still be on
// it: the first picture (the statistics button comes), the switch of the
// statistics, the picture lost again, the host's input method, full screen.
TEST_F(Toolbar, ControlsStayInPlaceThroughTheSession) {
  auto l = make();
  auto* overlay = new QWidget;
  overlay->resize(200, 60);
  struct Step {
    const char* what;
    std::function<void()> act;
    bool statsButtonShown;
  };
  // All steps act on the same layout, so each one starts from the state the step before it left.
  const std::vector<Step> steps = {
      {"the first picture", [&] { l->setStatsOverlay(overlay); }, true},
      {"statistics on", [&] { l->button("toggle-connection-stats")->click(); }, true},
      {"statistics off", [&] { l->button("toggle-connection-stats")->click(); }, true},
      {"input method English", [&] { l->setActiveLayout(QStringLiteral("english")); }, true},
      {"input method Japanese", [&] { l->setActiveLayout(QStringLiteral("japanese")); }, true},
      {"full screen", [&] { l->setFullScreen(true); }, true},
      {"the picture lost", [&] { l->setStatsOverlay(nullptr); }, false},
      {"input method Korean", [&] { l->setActiveLayout(QStringLiteral("korean")); }, false},
      {"full screen left", [&] { l->setFullScreen(false); }, false},
      {"a picture again", [&] { l->setStatsOverlay(new QWidget); }, true},
  };
  // Every control's place the first time it is shown.
  auto places = shownControls(*l);
  EXPECT_EQ(places.size(), 6u);  // the input-method control and five buttons, not yet the statistics'
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto now = shownControls(*l);
    EXPECT_EQ(now.size(), step.statsButtonShown ? 7u : 6u);
    EXPECT_EQ(now.contains("toggle-connection-stats"), step.statsButtonShown);
    for (const auto& [key, place] : now) {
      // emplace stores a place only for a key not seen before and otherwise keeps the old one. The
      // statistics button enters at the first step, leaves when the picture is lost, and must come
      // back to the very place recorded at the first step.
      const auto [first, fresh] = places.emplace(key, place);
      if (!fresh) {
        EXPECT_EQ(place, first->second) << key;
      }
    }
  }
}

TEST_F(Toolbar, FullScreenButtonTooltipFollowsTheFlag) {
  auto l = make();
  l->setFullScreen(true);
  EXPECT_EQ(l->button("toggle-full-screen")->toolTip(), "전체 화면 끝내기");
  l->setFullScreen(false);
  EXPECT_EQ(l->button("toggle-full-screen")->toolTip(), "전체 화면");
  EXPECT_EQ(l->button("send-clipboard")->toolTip(), "클립보드를 호스트로 보내기");
  EXPECT_EQ(l->button("disconnect")->toolTip(), "연결 해제");
}

}  // namespace
}  // namespace lumaphore::app
