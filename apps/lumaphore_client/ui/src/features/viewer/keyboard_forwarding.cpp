#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QShortcut>
#include <QVBoxLayout>

#include <memory>

#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/app/features/viewer/hid_usage.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"

namespace lumaphore::app {

namespace {

constexpr std::uint32_t kCapsLock = kHidKeyboardPage | 0x39;
constexpr std::uint32_t kLang1 = kHidKeyboardPage | 0x90;
constexpr std::uint32_t kLang2 = kHidKeyboardPage | 0x91;
constexpr std::uint32_t kKana = kHidKeyboardPage | 0x88;

bool isToggleQtKey(int key) {
  switch (key) {
    case Qt::Key_Hangul:  // Lang1 / Hangul mode
    case Qt::Key_Kana_Lock:
    case Qt::Key_Kana_Shift:
    case Qt::Key_Kanji:
    case Qt::Key_Hiragana_Katakana:
    case Qt::Key_Zenkaku_Hankaku:
    case Qt::Key_Eisu_toggle:
    case Qt::Key_Eisu_Shift:
    case Qt::Key_Henkan:    // Convert
    case Qt::Key_Muhenkan:  // NonConvert
      return true;
    default:
      return false;
  }
}

void sendKey(std::uint32_t usage, bool down, std::uint32_t modifiers) {
  (void)engine::api::sendKeyEvent({.usbHidUsage = usage, .down = down, .modifiers = modifiers});
}

struct InstalledKeyboardHandler {
  std::unique_ptr<DesktopKeyboardHandler> handler;
  bool filter = false;
  bool lifecycle = false;
  toolkit::Subscription session;
  toolkit::Subscription lifecycleSub;
  // Whether the application was in front at the last sync (its lifecycle
  // tells every change, and may be gone before the last widget is hidden),
  // and what the engine was told (nothing before the first sync).
  bool resumed = true;
  std::optional<bool> forwardingTold;
};
InstalledKeyboardHandler& installed_keyboard_handler() {
  static InstalledKeyboardHandler i;
  return i;
}

// A modal window other than `window` is shown: it takes the keys.
bool modalWindowOver(const QWidget* window) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != window && w->isModal() && w->isVisible()) return true;
  }
  return false;
}

bool lifecycleResumed(toolkit::AppLifecycle* lifecycle) {
  const auto state = lifecycle ? lifecycle->state() : std::nullopt;
  return !state || *state == toolkit::LifecycleState::resumed;  // a state not yet reported counts as resumed
}

// The engine's capture may forward while a session is active, the
// application is in front and the viewer has the keyboard: anything over
// the viewer (the settings page, a dialog, a sheet) gets the keys typed
// into it, not the host.
bool keyboardForwardingWanted(bool resumed) {
  return desktopSessionActive().value() && resumed && desktopKeyboardHandler().viewerHasKeyboard();
}

void tellKeyboardForwarding(bool enabled) {
  installed_keyboard_handler().forwardingTold = enabled;
  (void)engine::api::setKeyboardForwarding({.enabled = enabled});
}

// Tells the engine again when what it may forward has changed since the
// last sync (a page, overlay or window over the viewer opened or closed).
void followKeyboardForwarding() {
  auto& i = installed_keyboard_handler();
  if (!i.forwardingTold) return;
  const bool wanted = keyboardForwardingWanted(i.resumed);
  if (wanted != *i.forwardingTold) tellKeyboardForwarding(wanted);
}

}  // namespace

bool isImeKey(const KeyInput& key) {
  const auto usage = hidUsageFromNativeScanCode(key.nativeScanCode);
  if (usage && (*usage == kCapsLock || *usage == kLang1 || *usage == kKana || *usage == kLang2)) return true;
  return isToggleQtKey(key.qtKey) || key.qtKey == Qt::Key_Hangul_Hanja;  // Hanja: Lang2, the cycle key
}

DesktopKeyboardHandler::DesktopKeyboardHandler() {
  session_ = desktopSessionActive().observe([this](bool active) {
    if (!active) releaseHeldKeys();
  });
}

DesktopKeyboardHandler::~DesktopKeyboardHandler() = default;

void DesktopKeyboardHandler::setViewer(QWidget* viewer) {
  if (viewer_ == viewer) return;
  if (!viewer) releaseHeldKeys();
  viewer_ = viewer;
  followKeyboardForwarding();
}

bool DesktopKeyboardHandler::viewerHasKeyboard() const {
  QWidget* v = viewer_;
  if (!v || !v->isVisible()) return false;
  if (auto* stack = toolkit::PageStack::of(v)) {
    QWidget* top = stack->top();
    if (top != v && !(top && top->isAncestorOf(v))) return false;
  }
  return toolkit::open_overlay_count(v) == 0 && !modalWindowOver(v->window());
}

bool DesktopKeyboardHandler::forwarding() {
  if (!desktopSessionActive().value() || !viewerHasKeyboard()) return false;
  // While the engine's capture is installed its grab delivers the keys, and
  // those that reach the window are its to hand on. Its end is told to no
  // one (a grab that failed, a lost X connection), so a key that reaches the
  // window asks again: from then on the window's keys are the only way.
  if (nativeKeyboardCaptureActive().value()) refreshNativeKeyboardCapture();
  return !nativeKeyboardCaptureActive().value();
}

void DesktopKeyboardHandler::track(std::uint32_t usage, bool down) {
  if (down) {
    held_.insert(usage);
  } else {
    held_.erase(usage);
  }
}

std::uint32_t DesktopKeyboardHandler::modifiers() const {
  std::uint32_t mask = 0;
  for (auto usage : held_) mask |= modifierBitOfUsage(usage);
  return mask;
}

bool DesktopKeyboardHandler::handle(const KeyInput& key) {
  const auto usage = hidUsageFromNativeScanCode(key.nativeScanCode);
  if (usage && !key.autoRepeat) track(*usage, key.down);
  if (!forwarding()) {
    if (!sentDown_.empty()) releaseHeldKeys();
    return false;
  }
  if (key.autoRepeat) {
    // Not forwarded; consumed when its first press went to the host.
    return usage && sentDown_.count(*usage) != 0;
  }
  if (isImeKey(key)) {
    if (key.down) (void)engine::api::sendImeCommand({.command = "toggle"});
    return true;
  }
  if (!usage) return false;
  if (!key.down && sentDown_.count(*usage) == 0) return false;  // its press stayed local
  if (key.down) {
    sentDown_.insert(*usage);
  } else {
    sentDown_.erase(*usage);
  }
  sendKey(*usage, key.down, modifiers());
  return true;
}

void DesktopKeyboardHandler::releaseHeldKeys() {
  auto keys = std::move(sentDown_);
  sentDown_.clear();
  for (auto usage : keys) {
    held_.erase(usage);
    sendKey(usage, false, modifiers());
  }
}

bool DesktopKeyboardHandler::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(event);
      return handle({k->nativeScanCode(), k->key(), event->type() == QEvent::KeyPress, k->isAutoRepeat()});
    }
    case QEvent::ShortcutOverride: {
      // A key the handler will take must not fire a local shortcut first.
      auto* k = static_cast<QKeyEvent*>(event);
      const KeyInput key{k->nativeScanCode(), k->key(), true, k->isAutoRepeat()};
      if (forwarding() && (isImeKey(key) || hidUsageFromNativeScanCode(key.nativeScanCode))) {
        event->accept();
        return true;
      }
      return false;
    }
    case QEvent::ApplicationDeactivate:
      held_.clear();
      releaseHeldKeys();
      return false;
    case QEvent::WindowDeactivate:
      if (viewer_ && watched == viewer_->window()) {
        held_.clear();
        releaseHeldKeys();
      }
      return false;
    case QEvent::Show:
    case QEvent::Hide:
      // An overlay, page or window opened over the viewer or closed: the
      // engine's capture forwards only while the viewer has the keyboard.
      followKeyboardForwarding();
      [[fallthrough]];
    case QEvent::FocusIn:
      // Focus moved, an overlay opened or a page covered the viewer: keys
      // held for the host are let go.
      if (!sentDown_.empty() && !viewerHasKeyboard()) releaseHeldKeys();
      return false;
    default:
      return false;
  }
}

DesktopKeyboardHandler& desktopKeyboardHandler() {
  auto& i = installed_keyboard_handler();
  if (!i.handler) i.handler = std::make_unique<DesktopKeyboardHandler>();
  return *i.handler;
}

void refreshNativeKeyboardCapture() {
  bool capture = false;
  if (desktopSessionActive().value()) {
    auto r = engine::api::isKeyboardCaptureActive();
    capture = r.ok() && r.value();
  }
  nativeKeyboardCaptureActive().set(capture);
}

void syncNativeKeyboardForwarding(toolkit::AppLifecycle* lifecycle) {
  auto& i = installed_keyboard_handler();
  i.resumed = lifecycleResumed(lifecycle);
  refreshNativeKeyboardCapture();
  tellKeyboardForwarding(keyboardForwardingWanted(i.resumed));
}

void installDesktopKeyboardHandler(toolkit::AppLifecycle* lifecycle) {
  auto& i = installed_keyboard_handler();
  auto& handler = desktopKeyboardHandler();
  if (!i.filter && qApp) {
    qApp->installEventFilter(&handler);
    i.filter = true;
  }
  i.session = desktopSessionActive().listen([lifecycle] { syncNativeKeyboardForwarding(lifecycle); });
  if (lifecycle && !i.lifecycle) {
    i.lifecycle = true;
    i.lifecycleSub = lifecycle->listen([lifecycle](toolkit::LifecycleState) { syncNativeKeyboardForwarding(lifecycle); });
  }
}

void resetDesktopKeyboardHandlerForTests() {
  auto& i = installed_keyboard_handler();
  i.session.reset();
  i.lifecycleSub.reset();
  i.lifecycle = false;
  i.filter = false;
  i.resumed = true;
  i.forwardingTold.reset();
  i.handler.reset();
}

ImeShortcutLayer::ImeShortcutLayer(QWidget* child, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ime-shortcut-layer"));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Space), this);
  shortcut->setContext(Qt::WidgetWithChildrenShortcut);
  shortcut->setAutoRepeat(true);
  connect(shortcut, &QShortcut::activated, this, [] { (void)engine::api::sendImeCommand({.command = "toggle"}); });
}

void ImeShortcutLayer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!focused_once_) {
    focused_once_ = true;
    setFocus(Qt::OtherFocusReason);
  }
}

MobileExternalKeyboardLayer::MobileExternalKeyboardLayer(QWidget* child, QWidget* parent)
    : QWidget(parent), child_(child) {
  setObjectName(QStringLiteral("external-keyboard-layer"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child_) layout->addWidget(child_);
}

}  // namespace lumaphore::app
