#include "lumaphore/app/features/viewer/viewer_screen.hpp"

#include <QApplication>
#include <QLabel>
#include <QLineF>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <string>

#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/ime_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/providers/video_providers.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/app/features/viewer/clipboard_sync.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/app/features/viewer/remote_screen.hpp"
#include "lumaphore/app/features/viewer/viewer_toolbar.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/toolkit/texture_view.hpp"
#include "lumaphore/ui/mark.hpp"

namespace lumaphore::app {

namespace {

// How far a press may move and still count as a tap, in logical pixels.
constexpr double kTapSlop = 18;

// The host's input method as a session starts: the host reports its state
// only in answer to a switch, so until it has answered in this session the
// viewer knows no other (what an earlier session's host answered says
// nothing about this one).
const QString kLayoutAtSessionStart = QStringLiteral("english");

// Hears taps on the content it holds: a primary press and release close
// together that no widget inside took. The events go on to the pointer
// capture around it, which sends them to the host.
class TapLayer : public QWidget {
 public:
  TapLayer(QWidget* content, std::function<void()> onTap) : onTap_(std::move(onTap)) {
    setObjectName(QStringLiteral("remote-screen-content"));
    auto* layout = new QStackedLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    pressedAt_.reset();
    if (event->button() == Qt::LeftButton) pressedAt_ = event->globalPosition();
    event->ignore();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const bool tap = event->button() == Qt::LeftButton && pressedAt_ &&
                     QLineF(*pressedAt_, event->globalPosition()).length() <= kTapSlop;
    pressedAt_.reset();
    event->ignore();
    if (tap && onTap_) onTap_();
  }

 private:
  std::function<void()> onTap_;
  std::optional<QPointF> pressedAt_;
};

}  // namespace

ViewerScreen::ViewerScreen(ViewerEnv env, std::function<void()> onDisconnect, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
  setObjectName(QStringLiteral("viewer-screen"));
  auto& providers = *env_.providers;
  remote_ = new RemoteScreen(*env_.scheduler, nullptr, engineFrameSize, engineReportViewport, hostCursor(),
                             engineSendMouse);
  std::weak_ptr<bool> alive = alive_;
  ViewerLayoutActions actions{
      // A tap toggles the host's input method: the host toggles (and taps
      // the 한/영 key of a Windows guest, which it does for a toggle only),
      // and the engine drops a toggle that follows another too closely. The
      // control shows what the host answers.
      .onToggleIme = [] { (void)engine::api::sendImeCommand({.command = "toggle"}); },
      .onSetLayout =
          [](const QString& layout) { (void)engine::api::sendImeCommand({.command = "set:" + layout.toStdString()}); },
      .onToggleFullScreen = {},
      .onOpenSettings =
          [this] {
            if (!env_.settingsPage) return;
            if (auto* stack = toolkit::PageStack::of(this)) stack->push(env_.settingsPage());
          },
      .onDisconnect = std::move(onDisconnect),
      .onSendClipboard = [this] { (void)sendClipboard(); },
  };
  if (env_.window) {
    fullScreen_ = new DesktopFullScreen(env_.window, this);
    actions.onToggleFullScreen = [this] { fullScreen_->toggle(); };
  }
  chrome_ = new MobileViewerLayout(*env_.scheduler, remote_, kLayoutAtSessionStart, actions);
  if (fullScreen_) {
    chrome_->setFullScreen(fullScreen_->fullScreen().value());
    subscriptions_.push_back(fullScreen_->fullScreen().observe([this](bool v) { chrome_->setFullScreen(v); }));
  }
  shortcuts_ = new ImeShortcutLayer(new MobileExternalKeyboardLayer(chrome_), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(shortcuts_);
  const auto watch = [this](toolkit::Listenable& l) { subscriptions_.push_back(l.listen([this] { rebuild(); })); };
  watch(providers.get(videoTextureIdProvider));
  watch(providers.get(videoStreamStatusProvider));
  watch(providers.get(videoStatusMessageProvider));
  watch(providers.get(videoRetryProvider));
  // Every state the host reports from now on is shown, also one equal to
  // the newest of an earlier session.
  subscriptions_.push_back(providers.get(imeStateStreamProvider).listen([this] {
    const auto& state = env_.providers->get(imeStateStreamProvider).state();
    if (state.has_data()) chrome_->setActiveLayout(QString::fromStdString(*state.data));
  }));
  desktopKeyboardHandler().setViewer(this);
  rebuild();
}

ViewerScreen::~ViewerScreen() {
  *alive_ = false;
  if (desktopKeyboardHandler().viewer() == this) desktopKeyboardHandler().setViewer(nullptr);
}

void ViewerScreen::dropKeyboardFocus() {
  QWidget* holder = QApplication::focusWidget();
  if (holder && holder != shortcuts_) holder->clearFocus();
  // The viewer's own layer takes it, so that its shortcut keeps working.
  if (shortcuts_) shortcuts_->setFocus(Qt::MouseFocusReason);
}

QWidget* ViewerScreen::tappable(QWidget* content) {
  return new TapLayer(content, [this] { dropKeyboardFocus(); });
}

QString ViewerScreen::statusText() const { return status_ ? status_->text() : QString(); }

QWidget* ViewerScreen::makeStatusBox(const QString& text, bool retry) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("video-status"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#video-status { background: black; border: 1px solid rgba(255,255,255,30); }"));
  auto* column = new QVBoxLayout(box);
  column->setAlignment(Qt::AlignCenter);
  auto* mark = new ui::LumaphoreMark(110, true);
  column->addWidget(mark, 0, Qt::AlignHCenter);
  status_ = new QLabel(text);
  status_->setTextFormat(Qt::PlainText);  // may hold an engine's error text
  status_->setAlignment(Qt::AlignCenter);
  status_->setStyleSheet(QStringLiteral("color: #B0B0B0; font-size: 12px; background: transparent;"));
  column->addWidget(status_, 0, Qt::AlignHCenter);
  retry_ = nullptr;
  if (retry) {
    retry_ = new QPushButton(QStringLiteral("다시 연결"));
    retry_->setObjectName(QStringLiteral("video-retry"));
    auto action = env_.providers->get(videoRetryProvider).value();
    connect(retry_, &QPushButton::clicked, this, [action] {
      if (action) (*action)();
    });
    column->addWidget(retry_, 0, Qt::AlignHCenter);
  }
  return box;
}

void ViewerScreen::rebuild() {
  auto& p = *env_.providers;
  const auto texture = p.get(videoTextureIdProvider).value();
  const auto status = p.get(videoStreamStatusProvider).value();
  const auto& message = p.get(videoStatusMessageProvider).value();
  const bool showVideo = texture && status == VideoStreamStatus::streaming;
  const bool hasTexture = texture.has_value();
  if (showVideo && env_.textures) {
    if (!showingVideo_ || shownTexture_ != texture) {
      remote_->setContent(tappable(new toolkit::TextureView(*env_.textures, *texture)));
      status_ = nullptr;
      retry_ = nullptr;
    }
  } else {
    QString text;
    switch (status) {
      case VideoStreamStatus::failed:
        text = QString::fromStdString(message.value_or(
            "화면 스트림을 받지 못했습니다\nHost의 화면 기록 권한과 네트워크를 확인하세요"));
        break;
      case VideoStreamStatus::reconnecting:
        text = QString::fromStdString(message.value_or("다시 연결하는 중…"));
        break;
      default:
        text = texture ? QStringLiteral("화면 스트림 연결 중…") : QStringLiteral("제어 연결됨 · 이 기기는 화면 스트림 미지원");
    }
    const bool retry = status == VideoStreamStatus::failed && p.get(videoRetryProvider).value();
    remote_->setContent(tappable(makeStatusBox(text, retry)));
  }
  showingVideo_ = showVideo && env_.textures;
  shownTexture_ = showingVideo_ ? texture : std::nullopt;
  remote_->configure(true, showingVideo_, hasTexture);
  if (showVideo && !stats_) {
    stats_ = new ConnectionStatsOverlay(*env_.scheduler, readEngineStats);
    chrome_->setStatsOverlay(stats_);
  } else if (!showVideo && stats_) {
    chrome_->setStatsOverlay(nullptr);
  }
}

toolkit::Task<void> ViewerScreen::sendClipboard() {
  std::weak_ptr<bool> alive = alive_;
  auto pending = clipboardSync().pushLocal();
  auto r = co_await pending;
  if (auto a = alive.lock(); !a || !*a) co_return;
  QString text;
  if (!r.ok()) {
    text = QStringLiteral("클립보드 전송 실패: ") + QString::fromStdString(r.error());
  } else {
    text = r.value() ? QStringLiteral("클립보드를 호스트에 붙여넣을 수 있습니다") : QStringLiteral("보낼 새 텍스트가 없습니다");
  }
  if (auto* bars = toolkit::SnackBars::of(this)) bars->show(text);
}

ViewerShell::ViewerShell(ViewerEnv env, QWidget* parent) : QWidget(parent), env_(std::move(env)) {
  setObjectName(QStringLiteral("viewer-shell"));
  auto* providers = env_.providers;
  screen_ = new ViewerScreen(env_, [providers] { (void)disconnectViewer(providers); });
  bootstrap_ = new VideoBootstrap(env_, viewerSessionParams(*providers), providers->get(coordinatorUrlProvider).value(),
                                  screen_, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(bootstrap_);
  // A renewal writes the control address and then the grant: the bootstrap
  // hears of them once, after both, so that it never sees the new address
  // with the old grant (and restarts the session at most once).
  const auto reconfigure = [this] {
    if (reconfigurePending_) return;
    reconfigurePending_ = true;
    std::weak_ptr<bool> alive = alive_;
    env_.scheduler->microtask([this, alive] {
      if (auto a = alive.lock(); !a || !*a) return;
      reconfigurePending_ = false;
      bootstrap_->configure(viewerSessionParams(*env_.providers));
    });
  };
  subscriptions_.push_back(providers->get(sessionConnectProvider).listen(reconfigure));
  subscriptions_.push_back(providers->get(hostAddrProvider).listen(reconfigure));
}

ViewerShell::~ViewerShell() { *alive_ = false; }

}  // namespace lumaphore::app
