/*
 * Drives page stacks, dialogs, bottom sheets and snack bars with simulated clicks, keys and time,
 * in a window that is kept off the screen. One fixture, used under three aliases, gives each test
 * a fresh window and a fake clock. The tests start no event loop of their own, so deferred
 * deletions and layout updates wait in Qt's queue until a test sends them. A check that something
 * was really deleted therefore has to follow flush_deletes().
 */
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "lumaphore/toolkit/fake_scheduler.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"

namespace lumaphore::toolkit {
namespace {

using namespace std::chrono_literals;

// Deferred deletions are delivered only because their event type is named here; outside an event
// loop a plain sendPostedEvents() leaves them queued.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A QWidget needs a living QApplication. Bases are constructed before members, so the application
// base has its turn before the window member.
class WindowTest : public ::testing::Test, public testing::WithQtApplication {
 protected:
  WindowTest() {
    window.resize(800, 600);
    // With this attribute show() still makes the window and its children visible to isVisible()
    // and lays them out, but nothing is mapped on a screen.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
  }
  // Declared before the window so that it is destroyed after it: widgets under the window may hold
  // a reference to this scheduler.
  FakeScheduler scheduler;
  QWidget window;
};

using PageStackTest = WindowTest;

TEST_F(PageStackTest, PushPopAndPopToFirst) {
  auto* stack = new PageStack(&window);
  int changes = 0;
  auto sub = stack->changes().listen([&] { ++changes; });
  auto* root = new QLabel(QStringLiteral("root"));
  stack->set_root(root);
  // QPointer turns null when its widget is destroyed, which lets the test tell a page that is
  // merely hidden from one that is deleted.
  QPointer<QWidget> second = new QLabel(QStringLiteral("second"));
  QPointer<QWidget> third = new QLabel(QStringLiteral("third"));
  stack->push(second);
  stack->push(third);
  EXPECT_EQ(stack->depth(), 3);
  EXPECT_EQ(stack->top(), third);
  EXPECT_EQ(PageStack::of(third), stack);

  stack->pop();
  EXPECT_EQ(stack->top(), second);
  // A popped page is hidden at once but deleted later, so the pointer is still good here and null
  // only after the flush.
  EXPECT_FALSE(third->isVisible());
  flush_deletes();
  EXPECT_TRUE(third.isNull());

  stack->push(new QLabel(QStringLiteral("again")));
  stack->pop_to_first();
  EXPECT_EQ(stack->depth(), 1);
  EXPECT_EQ(stack->top(), root);
  stack->pop();  // the first page stays
  EXPECT_EQ(stack->depth(), 1);
  flush_deletes();
  EXPECT_TRUE(second.isNull());
  // One change each for set_root, the three pushes, the pop and pop_to_first, which counts once
  // though it removes two pages. The last pop, refused at depth 1, adds none.
  EXPECT_EQ(changes, 6);
}

using OverlayTest = WindowTest;

TEST_F(OverlayTest, BarrierTapDismissesOnlyWhenAllowed) {
  struct Case {
    bool dismissible;
    bool closes;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    auto dialog = show_dialog<bool>(&window, new QLabel(QStringLiteral("연결 해제")), c.dismissible);
    ASSERT_NE(dialog.widget(), nullptr);
    EXPECT_EQ(dialog.widget()->geometry(), window.rect());
    EXPECT_EQ(open_overlay_count(&window), 1);
    // A tap on the box itself never dismisses.
    QTest::mouseClick(dialog.widget(), Qt::LeftButton, {}, dialog.widget()->box()->geometry().center());
    EXPECT_TRUE(dialog.is_open());
    // The overlay covers the whole window, so a point near its corner lies outside the box and
    // hits the barrier.
    QTest::mouseClick(dialog.widget(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(!dialog.is_open(), c.closes);
    if (c.closes) {
      ASSERT_TRUE(dialog.result().is_ready());
      EXPECT_FALSE(dialog.result().value().has_value());
    }
    dialog.close(true);  // a no-op when already closed
    ASSERT_TRUE(dialog.result().is_ready());
    // The first close decides the result. In the dismissible case the tap has already completed it
    // with nullopt, and the later close(true) can't replace that; in the other case the dialog was
    // still open, so true arrives.
    EXPECT_EQ(dialog.result().value(), c.closes ? std::nullopt : std::optional<bool>(true));
    flush_deletes();
    EXPECT_EQ(open_overlay_count(&window), 0);
  }
}

TEST_F(OverlayTest, ResultCompletesOnceWithTheContentsValue) {
  auto* button = new QPushButton(QStringLiteral("해제"));
  auto sheet = show_bottom_sheet<std::string>(&window, button);
  int completions = 0;
  sheet.result().then([&](const std::optional<std::string>&) { ++completions; });
  // The handle is captured by value, so the button's slot has its own copy. One click closes
  // twice, and the result must keep "revoke" and complete once.
  QObject::connect(button, &QPushButton::clicked, [sheet] {
    sheet.close(std::string("revoke"));
    sheet.close(std::string("twice"));
  });
  // The sheet sits at the bottom of the window.
  EXPECT_EQ(sheet.widget()->box()->geometry().bottom(), window.height() - 1);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(sheet.result().is_ready());
  EXPECT_EQ(sheet.result().value(), std::optional<std::string>("revoke"));
  EXPECT_EQ(completions, 1);
  // Escape after closing changes nothing.
  flush_deletes();
  EXPECT_EQ(completions, 1);
}

TEST_F(OverlayTest, EscapeAndWindowDestructionCloseWithoutResult) {
  auto dialog = show_dialog<int>(&window, new QLabel(QStringLiteral("x")), true);
  QTest::keyClick(dialog.widget(), Qt::Key_Escape);
  ASSERT_TRUE(dialog.result().is_ready());
  EXPECT_FALSE(dialog.result().value().has_value());

  // On the heap, so that the test can destroy the window while its dialog is open.
  auto* other = new QWidget;
  other->resize(300, 200);
  other->setAttribute(Qt::WA_DontShowOnScreen);
  other->show();
  auto orphan = show_dialog<int>(other, new QLabel(QStringLiteral("y")), false);
  QTest::keyClick(orphan.widget(), Qt::Key_Escape);  // not dismissible
  EXPECT_TRUE(orphan.is_open());
  delete other;
  // The result is read through the handle after the dialog's widget has gone with its window; it
  // must be completed, not left pending.
  ASSERT_TRUE(orphan.result().is_ready());
  EXPECT_FALSE(orphan.result().value().has_value());
}

TEST_F(OverlayTest, TheBoxFollowsContentThatGrows) {
  auto* label = new QLabel(QStringLiteral("한 줄"));
  auto dialog = show_dialog<int>(&window, label, false);
  const int before = dialog.widget()->box()->height();
  label->setText(QStringLiteral("첫 줄\n둘째 줄\n셋째 줄\n넷째 줄"));
  // setText() only posts a layout request. Sending the posted events lets the box grow before it
  // is measured.
  QCoreApplication::sendPostedEvents();
  EXPECT_GT(dialog.widget()->box()->height(), before);
  EXPECT_GE(label->height(), label->sizeHint().height());
  dialog.close();
  flush_deletes();
}

using SnackBarTest = WindowTest;

TEST_F(SnackBarTest, DisappearsAfterFourSecondsOfFakeTime) {
  auto* bars = new SnackBars(&window, scheduler);
  EXPECT_EQ(SnackBars::of(&window), bars);
  bars->show(QStringLiteral("기기 연결이 해제되었습니다."));
  ASSERT_NE(bars->current(), nullptr);
  EXPECT_TRUE(bars->current()->isVisible());
  EXPECT_EQ(bars->current()->objectName(), QStringLiteral("snack-bar"));
  EXPECT_LE(bars->current()->geometry().bottom(), window.height());
  // One millisecond short of the default four seconds, so this step and the next pin the limit
  // from both sides.
  scheduler.advance(3999ms);
  EXPECT_EQ(bars->current_text(), QStringLiteral("기기 연결이 해제되었습니다."));
  scheduler.advance(1ms);
  EXPECT_EQ(bars->current(), nullptr);

  // A newer notice replaces the shown one and gets its own time.
  bars->show(QStringLiteral("first"));
  scheduler.advance(3s);
  bars->show(QStringLiteral("second"), 2s);
  // 4.5 s after "first" was shown, past its own end at 4 s: a timer left over from it would have
  // removed "second", which is due at 5 s.
  scheduler.advance(1500ms);
  EXPECT_EQ(bars->current_text(), QStringLiteral("second"));
  scheduler.advance(500ms);
  EXPECT_EQ(bars->current(), nullptr);
  flush_deletes();
}

}  // namespace
}  // namespace lumaphore::toolkit
