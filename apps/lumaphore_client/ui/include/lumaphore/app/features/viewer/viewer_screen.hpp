#pragma once

// The viewer screen: the video texture when the stream is live and a
// status box otherwise, inside the remote screen, the toolbar and the
// shortcut layer; and the viewer shell that runs it under the bootstrap.

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "lumaphore/app/features/viewer/viewer_session.hpp"
#include "lumaphore/toolkit/observable.hpp"

class QLabel;

namespace lumaphore::app {

class RemoteScreen;
class MobileViewerLayout;
class DesktopFullScreen;
class ImeShortcutLayer;

class ViewerScreen : public QWidget {
 public:
  ViewerScreen(ViewerEnv env, std::function<void()> onDisconnect, QWidget* parent = nullptr);
  ~ViewerScreen() override;

  // The status text shown while the video is not (empty while it is).
  QString statusText() const;
  QPushButton* retryButton() const { return retry_; }
  RemoteScreen* remoteScreen() const { return remote_; }
  MobileViewerLayout* layoutChrome() const { return chrome_; }
  ImeShortcutLayer* shortcutLayer() const { return shortcuts_; }
  toolkit::Task<void> sendClipboard();
  // A tap on the picture or the status box: whatever widget holds the
  // keyboard focus loses it to the viewer's own layer.
  void dropKeyboardFocus();

 private:
  void rebuild();
  QWidget* makeStatusBox(const QString& text, bool retry);
  // `content` inside a layer that hears taps on it.
  QWidget* tappable(QWidget* content);

  ViewerEnv env_;
  RemoteScreen* remote_ = nullptr;
  MobileViewerLayout* chrome_ = nullptr;
  DesktopFullScreen* fullScreen_ = nullptr;
  ImeShortcutLayer* shortcuts_ = nullptr;
  QPointer<QLabel> status_;
  QPointer<QPushButton> retry_;
  QPointer<QWidget> stats_;  // the statistics overlay while the video is shown
  bool showingVideo_ = false;
  std::optional<std::int64_t> shownTexture_;
  std::vector<toolkit::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The viewer shell: the session's parameters from the grant, a bootstrap
// around the viewer screen, and the disconnect action.
class ViewerShell : public QWidget {
 public:
  explicit ViewerShell(ViewerEnv env, QWidget* parent = nullptr);
  ~ViewerShell() override;
  VideoBootstrap* bootstrap() const { return bootstrap_; }
  ViewerScreen* screen() const { return screen_; }

 private:
  ViewerEnv env_;
  VideoBootstrap* bootstrap_;
  ViewerScreen* screen_;
  std::vector<toolkit::Subscription> subscriptions_;
  bool reconfigurePending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumaphore::app
