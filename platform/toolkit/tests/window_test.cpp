/*
 * Checks the window manager, lifecycle and application font against real Qt objects, and the two
 * fakes against their own records. Tests that build a widget call testing::qt_application() first,
 * since Qt aborts when a QWidget is made without a QApplication. The manager works on a widget the
 * test owns, so results are read both through the manager and straight from the widget. Listeners
 * append to a local vector, and comparing it whole at the end checks the order of events and the
 * absence of extra ones.
 */
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include "lumaphore/toolkit/application.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/qt_lifecycle.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"
#include "lumaphore/toolkit/window.hpp"

namespace lumaphore::toolkit {
namespace {

TEST(QtWindowManager, SizeCentreTitleBackgroundAndShow) {
  testing::qt_application();
  QWidget window;
  // Qt then treats the window as shown, so isVisible() turns true, without putting it on the
  // screen.
  window.setAttribute(Qt::WA_DontShowOnScreen);
  auto manager = make_qt_window_manager(&window);
  manager->restore_normal();
  manager->set_size({960, 640});
  manager->center();
  manager->set_background_color(0xFF070818);
  manager->set_title("Lumaphore");
  manager->show_and_focus();
  EXPECT_EQ(manager->size(), (WindowSize{960, 640}));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Lumaphore"));
  // The colour is 0xAARRGGBB: red 0x07, green 0x08, blue 0x18. QColor ignores the alpha byte of
  // such a number and makes an opaque colour.
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(0xFF070818));
  EXPECT_TRUE(window.isVisible());
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::center() rounds to whole pixels: a span of 960 starting at 0 has its centre at 479, not
  // 479.5. Frame and screen may round differently, hence the tolerance of one pixel.
  EXPECT_LE(std::abs(window.frameGeometry().center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(window.frameGeometry().center().y() - screen.center().y()), 1);
}

TEST(QtWindowManager, FullScreenChangesAreHeardAlsoWhenMadeOutside) {
  testing::qt_application();
  QWidget window;
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.show();
  auto manager = make_qt_window_manager(&window);
  std::vector<WindowEvent> events;
  auto sub = manager->listen([&](WindowEvent e) { events.push_back(e); });
  auto entered = manager->set_full_screen(true);
  // Asserted before value() is read, so an answer still pending ends the test here.
  ASSERT_TRUE(entered.is_ready());
  EXPECT_TRUE(entered.value().ok());
  EXPECT_TRUE(manager->is_full_screen());
  manager->set_full_screen(true);  // no change, no event
  window.showNormal();             // the system's own controls
  EXPECT_FALSE(manager->is_full_screen());
  EXPECT_EQ(events, (std::vector<WindowEvent>{WindowEvent::enter_full_screen, WindowEvent::leave_full_screen}));
}

TEST(QtWindowManager, LeavingFullScreenOnAClosedWindowLeavesItClosed) {
  // What a screen does as it goes while the application ends: the closed
  // window (whose native window is gone) is not made again.
  testing::qt_application();
  QWidget window;
  auto* native_child = new QWidget(&window);
  native_child->setAttribute(Qt::WA_NativeWindow);
  window.show();
  auto manager = make_qt_window_manager(&window);
  ASSERT_TRUE(manager->set_full_screen(true).value().ok());
  window.close();
  // Taken after close() and compared again below, so the test asks only that leaving full screen
  // changes nothing, whichever state close() left.
  const bool created = window.testAttribute(Qt::WA_WState_Created);
  auto left = manager->set_full_screen(false);
  ASSERT_TRUE(left.is_ready());
  EXPECT_TRUE(left.value().ok());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.testAttribute(Qt::WA_WState_Created), created);
}

TEST(FakeWindowManager, RecordsCallsAndScriptsFullScreen) {
  FakeWindowManager fake;
  std::vector<WindowEvent> events;
  auto sub = fake.listen([&](WindowEvent e) { events.push_back(e); });
  bool ran = false;
  // The callback is held until make_ready(), which runs it before returning.
  fake.when_ready_to_show([&] { ran = true; });
  EXPECT_FALSE(ran);
  fake.make_ready();
  EXPECT_TRUE(ran);
  fake.set_size({960, 640});
  fake.set_full_screen(true);
  fake.simulate_system_full_screen(false);
  // From here a request answers this error, yet it is still recorded: full_screen_requests gets a
  // second true, while the state stays false and no event is sent.
  fake.full_screen_failure = "no screen";
  auto failed = fake.set_full_screen(true);
  EXPECT_EQ(failed.value().error(), "no screen");
  EXPECT_FALSE(fake.is_full_screen());
  EXPECT_EQ(fake.full_screen_requests, (std::vector<bool>{true, true}));
  EXPECT_EQ(events, (std::vector<WindowEvent>{WindowEvent::enter_full_screen, WindowEvent::leave_full_screen}));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"when_ready_to_show", "set_size", "set_full_screen", "set_full_screen"}));
}

TEST(Lifecycle, QtStatesMapAndListenersHearChanges) {
  EXPECT_EQ(lifecycle_state_from_qt(Qt::ApplicationActive), LifecycleState::resumed);
  EXPECT_EQ(lifecycle_state_from_qt(Qt::ApplicationInactive), LifecycleState::inactive);
  EXPECT_EQ(lifecycle_state_from_qt(Qt::ApplicationHidden), LifecycleState::hidden);
  EXPECT_EQ(lifecycle_state_from_qt(Qt::ApplicationSuspended), LifecycleState::paused);

  FakeLifecycle lifecycle;
  EXPECT_FALSE(lifecycle.state().has_value());
  std::vector<LifecycleState> seen;
  auto sub = lifecycle.listen([&](LifecycleState s) { seen.push_back(s); });
  lifecycle.set(LifecycleState::inactive);
  // Setting the state it already has is silent, so three calls give two entries in seen.
  lifecycle.set(LifecycleState::inactive);
  lifecycle.set(LifecycleState::resumed);
  EXPECT_EQ(seen, (std::vector<LifecycleState>{LifecycleState::inactive, LifecycleState::resumed}));
  EXPECT_EQ(lifecycle.state(), LifecycleState::resumed);
  EXPECT_STREQ(to_string(LifecycleState::detached), "detached");

  testing::qt_application();
  auto qt = make_qt_lifecycle();
  // A running application alone gives no state: the new object starts empty, as the fake does.
  EXPECT_FALSE(qt->state().has_value());
}

}  // namespace
}  // namespace lumaphore::toolkit

namespace lumaphore::toolkit {
namespace {

TEST(ApplicationFont, NotoSansCjkWhenInstalled) {
  auto& app = testing::qt_application();
  // The font database needs the application made above. A machine without the font skips the test
  // instead of failing it.
  if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK KR"))) GTEST_SKIP() << "fonts-noto-cjk missing";
  EXPECT_TRUE(apply_application_font(app));
  EXPECT_EQ(QApplication::font().family(), QStringLiteral("Noto Sans CJK KR"));
  // Hangul has glyphs in it.
  EXPECT_TRUE(QFontMetrics(QApplication::font()).inFont(QChar(0xD55C)));
}

}  // namespace
}  // namespace lumaphore::toolkit
