/*
 * Lays the viewer's controls over the remote picture: a toolbar that hides after a delay, and a
 * round moon button that stands in for it. Pointer events on the button become callbacks, either a
 * drag that shifts a stored fractional position or a tap that brings the toolbar back. Toolbar
 * clicks run the caller's actions, and several of them restart the hide delay. State changes such
 * as these end in one relayout pass, which derives visibility, geometry and stacking from the
 * current fields. That pass uses the toolbar, the statistics button and the moon button unchecked,
 * so all three must exist before it first runs.
 */
#include "lumaphore/app/features/viewer/viewer_toolbar.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSizePolicy>
#include <QToolButton>

#include <algorithm>

#include "lumaphore/ui/icons.hpp"
#include "lumaphore/ui/ime_toolbar.hpp"
#include "lumaphore/ui/theme.hpp"

namespace lumaphore::app {

namespace {
constexpr int kToolbarTop = 8;
constexpr int kStatsInset = 12;
const QColor kGold(0xD4, 0xAF, 0x5F);
}  // namespace

// Works out the pixel ranges that a fractional position is spread over. The margin c shrinks on
// low windows: at a height of kSize + 400 it is 88 and b is 224, while at kSize + 100 it is 50 and
// b falls to its floor of 1. The floors matter because dragMenuButton divides by a and b.
MenuButtonGeometry MenuButtonGeometry::of(double w, double h) {
  MenuButtonGeometry g;
  g.a = std::max(1.0, w - 88);
  g.c = std::clamp((h - FloatingMenuButton::kSize) / 2, 0.0, 88.0);
  g.b = std::max(1.0, h - FloatingMenuButton::kSize - 2 * g.c);
  return g;
}

FloatingMenuButton::FloatingMenuButton(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("viewer-menu-button"));
  setFixedSize(kSize, kSize);
  setCursor(Qt::ArrowCursor);
}

void FloatingMenuButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by one pixel so that the outline, drawn half outside the ellipse, is not cut off at the
  // widget's edge.
  const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(QPen(QColor(255, 255, 255, 60), 1));
  p.setBrush(QColor(0, 0, 0, 150));
  p.drawEllipse(circle);
  // A crescent moon of size 22 in gold.
  const QRectF moon(circle.center().x() - 11, circle.center().y() - 11, 22, 22);
  QPainterPath full;
  full.addEllipse(moon);
  QPainterPath bite;
  // The same disc moved 6 right and 4 up; subtracting it leaves the crescent along the lower left.
  bite.addEllipse(moon.translated(6, -4));
  p.fillPath(full.subtracted(bite), kGold);
}

// Starts a gesture that is still undecided between tap and drag. Positions are global because the
// button moves under the pointer while dragged, which would distort local coordinates.
void FloatingMenuButton::mousePressEvent(QMouseEvent* event) {
  event->accept();
  pressed_ = last_ = event->globalPosition();
  dragging_ = false;
}

void FloatingMenuButton::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!(event->buttons() & Qt::LeftButton)) return;
  const QPointF now = event->globalPosition();
  // Small jitter still counts as a tap. last_ is left alone here, so the first delta covers the
  // whole way: from a press at (100, 100), a move to (102, 101) measures 3 and is ignored, then
  // (103, 102) measures 5 and reports (3, 2).
  if (!dragging_ && (now - pressed_).manhattanLength() < 4) return;
  dragging_ = true;
  const QPointF delta = now - last_;
  last_ = now;
  if (onMove) onMove(delta);
}

void FloatingMenuButton::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (dragging_) {
    // Cleared before the callback, so the handler already finds the gesture finished.
    dragging_ = false;
    if (onMoveEnd) onMoveEnd();
  } else if (onTap) {
    onTap();
  }
}

MobileViewerLayout::MobileViewerLayout(toolkit::Scheduler& scheduler, QWidget* remoteScreen,
                                       const QString& activeLayout, ViewerLayoutActions actions, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler), actions_(std::move(actions)), remoteScreen_(remoteScreen) {
  setObjectName(QStringLiteral("viewer-layout"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  // Reparenting makes this layout the Qt owner of the picture widget, which is then deleted along
  // with it.
  if (remoteScreen_) remoteScreen_->setParent(this);
  position_ = readMenuButtonPosition();
  statsVisible_ = readConnectionStatsOn();
  buildToolbar();
  // Needs ime_, which buildToolbar creates; it replaces the "english" given there.
  ime_->setActiveLayout(activeLayout);
  menuButton_ = new FloatingMenuButton(this);
  menuButton_->onMove = [this](QPointF d) { dragMenuButton(d); };
  menuButton_->onMoveEnd = [this] { endMenuButtonDrag(); };
  menuButton_->onTap = [this] { showToolbar(); };
  scheduleHide();
  relayout();
}

// The pending callback holds a bare this, so it must not fire once the layout is gone.
MobileViewerLayout::~MobileViewerLayout() { hideTimer_.cancel(); }

// Finds a button by its object name. The result is null for a button that was not added, such as
// "toggle-full-screen" when no such action was given.
QToolButton* MobileViewerLayout::button(const char* key) const {
  return toolbar_->findChild<QToolButton*>(QString::fromLatin1(key));
}

void MobileViewerLayout::buildToolbar() {
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName(QStringLiteral("viewer-toolbar"));
  toolbar_->setAttribute(Qt::WA_StyledBackground);
  const QColor panel = ui::withOpacity(ui::lumaphoreTheme().colors.surfaceContainerHighest, 0.92);
  toolbar_->setStyleSheet(QStringLiteral("#viewer-toolbar { background: rgba(%1,%2,%3,%4); border-radius: 16px; }")
                              .arg(panel.red())
                              .arg(panel.green())
                              .arg(panel.blue())
                              .arg(panel.alpha()));
  auto* row = new QHBoxLayout(toolbar_);
  row->setContentsMargins(8, 4, 8, 4);
  // The callbacks read actions_ through this at the time of the click, so they hold no copies of
  // the actions.
  ime_ = new ui::ImeToolbar(
      QStringLiteral("english"), [this] { rearming(actions_.onToggleIme); },
      [this](const QString& layout) {
        rearming([this, layout] {
          if (actions_.onSetLayout) actions_.onSetLayout(layout);
        });
      },
      toolbar_);
  row->addWidget(ime_);
  const QColor ink = ui::lumaphoreTheme().colors.onSurface;
  const QColor selected = ui::withOpacity(ui::lumaphoreTheme().colors.primary, 0.22);
  // setStyleSheet replaces the whole sheet, so the panel rule set above is put in front again.
  toolbar_->setStyleSheet(toolbar_->styleSheet() +
                          QStringLiteral(" #viewer-toolbar QToolButton { background: transparent; border: none;"
                                         " border-radius: 10px; padding: 6px; }"
                                         " #viewer-toolbar QToolButton:hover { background: rgba(238,240,247,20); }"
                                         " #viewer-toolbar QToolButton:checked { background: rgba(%1,%2,%3,%4); }")
                              .arg(selected.red())
                              .arg(selected.green())
                              .arg(selected.blue())
                              .arg(selected.alpha()));
  // Appends one icon button to the row, so the order of the calls is the order on screen. The tip
  // doubles as the accessible name, since no text is shown.
  const auto add = [&](const char* key, const QIcon& icon, const QString& tip, std::function<void()> action) {
    auto* b = new QToolButton(toolbar_);
    if (key) b->setObjectName(QString::fromLatin1(key));
    b->setIcon(icon);
    b->setIconSize(QSize(22, 22));
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setAutoRaise(true);
    // A click leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QToolButton::clicked, this, std::move(action));
    row->addWidget(b);
    return b;
  };
  // Without an action there is no button at all, which is why setFullScreen checks the pointer.
  if (actions_.onToggleFullScreen) {
    fullScreenButton_ = add("toggle-full-screen", ui::icons::fullScreen(ink), QStringLiteral("전체 화면"),
                            [this] { rearming(actions_.onToggleFullScreen); });
  }
  if (actions_.onSendClipboard) {
    add("send-clipboard", ui::icons::clipboard(ink), QStringLiteral("클립보드를 호스트로 보내기"),
        [this] { rearming(actions_.onSendClipboard); });
  }
  // Opening settings and disconnecting bypass rearming, so the hide delay already running is not
  // extended. Both buttons exist even if their action is empty.
  add("open-settings", ui::icons::settings(ink), QStringLiteral("Settings"), [this] {
    if (actions_.onOpenSettings) actions_.onOpenSettings();
  });
  add("disconnect", ui::icons::linkOff(ink), QStringLiteral("연결 해제"), [this] {
    if (actions_.onDisconnect) actions_.onDisconnect();
  });
  statsButton_ = add("toggle-connection-stats", ui::icons::statistics(ink), QStringLiteral("연결 통계"),
                     [this] { rearming([this] { toggleStats(); }); });
  // A click flips the checked mark by itself; relayout then sets it again from statsVisible_,
  // which is the value that counts.
  statsButton_->setCheckable(true);
  // The statistics button is shown only while the picture is, but its place
  // is kept from the start: the buttons must not move under a pointer when
  // the first picture arrives (a click on "disconnect" would land beside it).
  QSizePolicy keepsPlace = statsButton_->sizePolicy();
  keepsPlace.setRetainSizeWhenHidden(true);
  statsButton_->setSizePolicy(keepsPlace);
  add("hide-toolbar", ui::icons::chevronUp(ink), QStringLiteral("숨기기"), [this] { hideToolbar(); });
  setFullScreen(fullScreen_);
}

// Runs an action and then gives the toolbar a full new delay. The action must leave this layout
// alive, because its members are used afterwards.
void MobileViewerLayout::rearming(const std::function<void()>& action) {
  if (action) action();
  scheduleHide();
}

void MobileViewerLayout::scheduleHide() {
  // Without this, a hide planned earlier could cut the new delay short.
  hideTimer_.cancel();
  hideTimer_ = scheduler_.one_shot(kHideAfter, [this] { hideToolbar(); });
}

void MobileViewerLayout::showToolbar() {
  toolbarVisible_ = true;
  scheduleHide();
  relayout();
}

// Also the timer's callback. Hiding by hand leaves the timer running; if it fires later it merely
// repeats the same state, and showToolbar replaces it before that can close a reopened toolbar.
void MobileViewerLayout::hideToolbar() {
  toolbarVisible_ = false;
  relayout();
}

// Saves the choice at once; the constructor of the next layout reads it back.
void MobileViewerLayout::toggleStats() {
  statsVisible_ = !statsVisible_;
  writeConnectionStatsOn(statsVisible_);
  relayout();
}

void MobileViewerLayout::setStatsOverlay(QWidget* overlay) {
  // Passing the current overlay again must stop here, or the delete below would destroy the very
  // widget being set.
  if (stats_ == overlay) return;
  // The layout owns the overlay. Null is accepted and removes it, which also hides the statistics
  // button.
  delete stats_;
  stats_ = overlay;
  if (stats_) stats_->setParent(this);
  relayout();
}

void MobileViewerLayout::setFullScreen(bool fullScreen) {
  // Kept even when there is no button; buildToolbar applies the stored value at its end.
  fullScreen_ = fullScreen;
  if (fullScreenButton_) {
    const QString tip = fullScreen ? QStringLiteral("전체 화면 끝내기") : QStringLiteral("전체 화면");
    const QColor ink = ui::lumaphoreTheme().colors.onSurface;
    fullScreenButton_->setToolTip(tip);
    fullScreenButton_->setAccessibleName(tip);
    fullScreenButton_->setIcon(fullScreen ? ui::icons::fullScreenExit(ink) : ui::icons::fullScreen(ink));
    fullScreenButton_->setProperty("icon-name", fullScreen ? QStringLiteral("full-screen-exit")
                                                           : QStringLiteral("full-screen"));
  }
}

void MobileViewerLayout::setActiveLayout(const QString& layout) { ime_->setActiveLayout(layout); }

// Turns a pixel delta into a fraction of the free range. At a width of 960, a is 872, so 218
// pixels to the right add 0.25. Whatever goes past an edge is dropped by the clamp, so moving back
// shifts the button at once.
void MobileViewerLayout::dragMenuButton(QPointF delta) {
  const auto g = MenuButtonGeometry::of(width(), height());
  position_.x = std::clamp(position_.x + delta.x() / g.a, 0.0, 1.0);
  position_.y = std::clamp(position_.y + delta.y() / g.b, 0.0, 1.0);
  relayout();
}

void MobileViewerLayout::endMenuButtonDrag() {
  // Snaps to the nearer side, with exactly 0.5 going right; the height stays where it was dropped.
  // Saving happens here and not on each drag step.
  position_.x = position_.x >= 0.5 ? 1.0 : 0.0;
  writeMenuButtonPosition(position_);
  relayout();
}

void MobileViewerLayout::resizeEvent(QResizeEvent*) { relayout(); }

// Can be called at any time after construction, since it recomputes everything from the fields.
void MobileViewerLayout::relayout() {
  if (remoteScreen_) remoteScreen_->setGeometry(rect());
  const bool statsShown = stats_ && statsVisible_;
  if (stats_) {
    stats_->setVisible(statsShown);
    if (statsShown) {
      // The size has to be settled first, because the bottom inset is measured from the overlay's
      // height: 100 high in a 640 window gives y = 528.
      stats_->adjustSize();
      stats_->move(kStatsInset, height() - kStatsInset - stats_->height());
      stats_->raise();
    }
  }
  // Depends on the overlay existing, not on it being shown; otherwise hidden statistics could not
  // be switched on again.
  statsButton_->setVisible(stats_ != nullptr);
  statsButton_->setChecked(statsVisible_);
  statsButton_->setToolTip(statsVisible_ ? QStringLiteral("연결 통계 숨기기") : QStringLiteral("연결 통계"));
  statsButton_->setAccessibleName(statsButton_->toolTip());
  toolbar_->setVisible(toolbarVisible_);
  menuButton_->setVisible(!toolbarVisible_);
  if (toolbarVisible_) {
    toolbar_->adjustSize();
    toolbar_->move((width() - toolbar_->width()) / 2, kToolbarTop);
    // Raised after the overlay, so the toolbar stays on top where they overlap; the moon button
    // gets the same treatment below.
    toolbar_->raise();
  } else {
    const QPointF p = MenuButtonGeometry::of(width(), height()).topLeft(position_);
    menuButton_->move(static_cast<int>(std::round(p.x())), static_cast<int>(std::round(p.y())));
    menuButton_->raise();
  }
}

}  // namespace lumaphore::app
