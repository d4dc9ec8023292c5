#pragma once

// The viewer's chrome around the remote screen: the floating toolbar at the
// top centre that hides itself 4 s after it was shown or last used, the
// round menu button along the left or right edge that brings it back, and
// the connection statistics in the bottom left corner.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include "lumaphore/app/core/app_settings_file.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

class QToolButton;

namespace lumaphore::ui {
class ImeToolbar;
}

namespace lumaphore::app {

struct ViewerLayoutActions {
  std::function<void()> onToggleIme;
  std::function<void(const QString&)> onSetLayout;
  std::function<void()> onToggleFullScreen;  // may be empty
  std::function<void()> onOpenSettings;
  std::function<void()> onDisconnect;
  std::function<void()> onSendClipboard;  // may be empty
};

// Where the menu button sits in an area of width w and height h.
struct MenuButtonGeometry {
  double a = 1;  // horizontal travel
  double c = 0;  // vertical margin
  double b = 1;  // vertical travel
  static MenuButtonGeometry of(double w, double h);
  QPointF topLeft(MenuButtonPosition position) const { return {20 + position.x * a, c + position.y * b}; }
};

class FloatingMenuButton : public QWidget {
 public:
  static constexpr int kSize = 48;
  explicit FloatingMenuButton(QWidget* parent = nullptr);
  std::function<void(QPointF)> onMove;
  std::function<void()> onMoveEnd;
  std::function<void()> onTap;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPointF last_;
  bool dragging_ = false;
  QPointF pressed_;
};

class MobileViewerLayout : public QWidget {
 public:
  static constexpr toolkit::Duration kHideAfter = std::chrono::seconds(4);

  MobileViewerLayout(toolkit::Scheduler& scheduler, QWidget* remoteScreen, const QString& activeLayout,
                     ViewerLayoutActions actions, QWidget* parent = nullptr);
  ~MobileViewerLayout() override;

  // The statistics overlay while the video is shown (null: none). The layout owns it.
  void setStatsOverlay(QWidget* overlay);
  void setFullScreen(bool fullScreen);
  void setActiveLayout(const QString& layout);

  bool toolbarVisible() const { return toolbarVisible_; }
  bool statsVisible() const { return statsVisible_; }
  MenuButtonPosition menuButtonPosition() const { return position_; }
  QWidget* toolbar() const { return toolbar_; }
  FloatingMenuButton* menuButton() const { return menuButton_; }
  QToolButton* button(const char* key) const;

  void showToolbar();
  void hideToolbar();
  void toggleStats();
  void dragMenuButton(QPointF delta);
  void endMenuButtonDrag();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void scheduleHide();
  void rearming(const std::function<void()>& action);
  void relayout();
  void buildToolbar();

  toolkit::Scheduler& scheduler_;
  ViewerLayoutActions actions_;
  QWidget* remoteScreen_;
  QWidget* toolbar_ = nullptr;
  ui::ImeToolbar* ime_ = nullptr;
  QToolButton* fullScreenButton_ = nullptr;
  QToolButton* statsButton_ = nullptr;
  FloatingMenuButton* menuButton_;
  QPointer<QWidget> stats_;
  bool toolbarVisible_ = true;
  bool statsVisible_ = false;
  bool fullScreen_ = false;
  MenuButtonPosition position_;
  toolkit::Timer hideTimer_;
};

}  // namespace lumaphore::app
