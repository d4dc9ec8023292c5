/*
 * Shows the hosts that are online and lets the user connect to one, revoke one or sign out.
 * refresh() fetches the devices, filterHosts() reduces them, and the outcome lands in hosts_,
 * error_ and loading_, from which rebuild() picks a spinner, an error page or the list. The tiles
 * call back into connectTo() and revoke(), and a granted connect is handed over through the
 * session providers. The asynchronous methods are coroutines that can outlive the screen: they
 * hold a weak reference to alive_ and must test it after a co_await before touching a member.
 */
#include "lumaphore/app/features/devices/devices_screen.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/stored_account.hpp"
#include "lumaphore/app/engine/api/identity.hpp"
#include "lumaphore/app/features/devices/device_tile.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/ui/icons.hpp"
#include "lumaphore/ui/layout.hpp"
#include "lumaphore/ui/mark.hpp"
#include "lumaphore/ui/spinner.hpp"
#include "lumaphore/ui/theme.hpp"

namespace lumaphore::app {

namespace {

constexpr int kMaxWidth = 640;
constexpr auto kRevokedNoticeDuration = std::chrono::seconds(4);

// True in two cases: the flag has been freed, or the destructor has cleared it while something
// else still holds it. Testing the pointer alone would miss the second.
bool gone(const std::weak_ptr<bool>& alive) {
  auto a = alive.lock();
  return !a || !*a;
}

// The icon comes as a drawing function instead of a finished QIcon because it is drawn twice, in
// the normal and in the faded color.
QToolButton* appBarButton(const char* key, QIcon (*icon)(const QColor&), const QString& tooltip) {
  auto* b = new QToolButton;
  b->setObjectName(QString::fromLatin1(key));
  const auto& theme = ui::lumaphoreTheme();
  QIcon drawn = icon(theme.appBarForeground);
  // Disabled (the refresh while loading): the same icon, faded.
  for (const QSize size : drawn.availableSizes()) {
    drawn.addPixmap(icon(ui::withOpacity(theme.appBarForeground, 0.38)).pixmap(size), QIcon::Disabled);
  }
  b->setIcon(drawn);
  b->setIconSize(QSize(22, 22));
  b->setToolTip(tooltip);
  b->setAccessibleName(tooltip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  // A 22 px icon with 8 px of padding on both sides is 38 px wide, so the radius of 18 makes the
  // hover background almost a circle.
  b->setStyleSheet(QStringLiteral(
      "QToolButton { background: transparent; border: none; padding: 8px; }"
      "QToolButton:hover { background: rgba(238, 240, 247, 0.08); border-radius: 18px; }"));
  return b;
}


}  // namespace

// Keeps online devices with the role "host", leaves out this device, and takes the first of those
// that share a name. Names are compared trimmed and in lower case: "Studio", " studio" and "Mini"
// give Mini, Studio. Which duplicate survives depends on the order of the input. Without a
// localDeviceId no entry is left out as this device.
std::vector<engine::DeviceDto> filterHosts(const std::vector<engine::DeviceDto>& devices,
                                           const std::optional<std::string>& localDeviceId) {
  std::vector<engine::DeviceDto> hosts;
  QSet<QString> seen;
  for (const auto& d : devices) {
    if (localDeviceId && d.device_id == *localDeviceId) continue;
    // Must come before the name is recorded in seen; otherwise an offline device would hide an
    // online one of the same name.
    if (!d.online || d.role != "host") continue;
    // The key serves the comparison only; the device is pushed with its name as it came.
    const QString key = QString::fromStdString(d.name).trimmed().toLower();
    if (seen.contains(key)) continue;
    seen.insert(key);
    hosts.push_back(d);
  }
  // Code unit by code unit, as the names are held (UTF-16).
  std::stable_sort(hosts.begin(), hosts.end(), [](const engine::DeviceDto& a, const engine::DeviceDto& b) {
    // Capitals sort before small letters here, so "Zeta" comes before "alpha".
    return QString::fromStdString(a.name).compare(QString::fromStdString(b.name), Qt::CaseSensitive) < 0;
  });
  return hosts;
}

QString connectFailureNotice(const engine::EngineError& error) {
  // Both conditions are needed: the switch below dereferences connect_failure, so an error of this
  // kind without the detail has to take the general path too.
  if (error.kind != engine::EngineError::Kind::connect_failure || !error.connect_failure) {
    return QStringLiteral("연결 실패: ") + QString::fromStdString(engine::to_string(error));
  }
  switch (*error.connect_failure) {
    case engine::SessionConnectFailure::hostDenied:
      return QStringLiteral("호스트가 연결을 거부했습니다");
    case engine::SessionConnectFailure::hostTimeout:
      return QStringLiteral("호스트가 응답하지 않습니다. Mac이 잠자기 중이면 깨운 뒤 다시 시도해 주세요.");
    case engine::SessionConnectFailure::hostExpired:
      return QStringLiteral("호스트가 응답하지 않습니다 (요청 만료). Mac이 잠자기 중이면 깨운 뒤 다시 시도해 주세요.");
    case engine::SessionConnectFailure::notRegistered:
      return QStringLiteral("이 기기가 등록되지 않았습니다. 앱을 다시 시작하세요.");
    // There is no default label, so a compiler can warn when an enumerator is added. This case
    // leaves the switch for the general text below.
    case engine::SessionConnectFailure::other:
      break;
  }
  return QStringLiteral("연결에 실패했습니다");
}

DevicesScreen::DevicesScreen(DevicesEnv env, std::function<void()> onSignedOut, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), onSignedOut_(std::move(onSignedOut)) {
  setObjectName(QStringLiteral("devices-screen"));
  setFocusPolicy(Qt::StrongFocus);

  refresh_ = appBarButton("refresh-devices", ui::icons::refresh, QStringLiteral("새로고침"));
  settings_ = appBarButton("open-settings", ui::icons::settings, QStringLiteral("설정"));
  logout_ = appBarButton("sign-out", ui::icons::logout, QStringLiteral("로그아웃"));
  connect(refresh_, &QToolButton::clicked, this, [this] { (void)refresh(false); });
  connect(settings_, &QToolButton::clicked, this, [this] { openSettings(); });
  connect(logout_, &QToolButton::clicked, this, [this] { (void)logout(); });

  auto* bodyHost = new QWidget;
  bodyLayout_ = new QVBoxLayout(bodyHost);
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  auto* scaffold = new ui::LumoScaffold(QStringLiteral("Lumaphore"), {refresh_, settings_, logout_}, bodyHost, kMaxWidth);
  // The mark goes in front of the title only when the bar has a horizontal box layout. It takes
  // index 0 and the 10 px gap index 1, which moves what was there to index 2 and beyond.
  if (auto* bar = qobject_cast<QHBoxLayout*>(scaffold->appBar()->layout())) {
    auto* mark = new ui::LumaphoreMark(32, false);
    mark->setObjectName(QStringLiteral("app-bar-mark"));
    bar->insertWidget(0, mark);
    bar->insertSpacing(1, 10);
  }
  bodyHost->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scaffold);

  auto& email = env_.providers->get(authEmailProvider);
  email_ = email.listen([this] { rebuild(); });
  // The lifecycle source is optional. The scheduler and the providers are used without a test, so
  // env must supply both.
  if (env_.lifecycle != nullptr) {
    lifecycle_ = env_.lifecycle->listen([this](toolkit::LifecycleState state) {
      if (state == toolkit::LifecycleState::resumed) quietRefresh();
    });
  }
  rebuild();
  (void)refresh(false);
  // A tick that falls into a load, a connect or a running session is dropped by refresh(), not
  // queued; the next period tries again.
  refreshTimer_ = env_.scheduler->periodic(kRefreshPeriod, [this] { quietRefresh(); });
}

// The flag goes down before anything else, so a coroutine or callback that runs because of the
// steps below finds it cleared and leaves the half-destroyed screen alone.
DevicesScreen::~DevicesScreen() {
  *alive_ = false;
  refreshTimer_.cancel();
  if (revokeDialog_) revokeDialog_->close();
}

// Tells whether the screen still accepts actions, not whether it is visible: it stays true while
// the settings page covers it, and turns false on sign-out or destruction.
bool DevicesScreen::shown() const { return *alive_ && !leaving_; }

std::vector<DeviceTile*> DevicesScreen::tiles() const {
  std::vector<DeviceTile*> out;
  // The pointers in list_ are good only while the list is the current body. After an error page
  // has replaced it they still refer to the old widgets, which are queued for deletion, so this
  // test must come before the loop.
  if (!body_ || body_ != list_.scroll) return out;
  // In the order shown.
  for (int i = 0; i < list_.tiles->count(); ++i) {
    if (auto* tile = dynamic_cast<DeviceTile*>(list_.tiles->itemAt(i)->widget())) out.push_back(tile);
  }
  return out;
}

void DevicesScreen::notice(const QString& text, std::optional<toolkit::Duration> duration) {
  auto* bars = toolkit::SnackBars::of(this);
  // Without a snack bar host around the screen the text goes to the console, so it is not lost.
  if (bars == nullptr) {
    console_log("Lumaphore: " + text.toStdString());
    return;
  }
  if (duration) {
    bars->show(text, *duration);
  } else {
    bars->show(text);
  }
}

void DevicesScreen::quietRefresh() { (void)refresh(true); }

// A loud refresh (quiet is false) marks the screen as loading and clears an old error first. A
// quiet one, from the timer or on resume, changes nothing on screen until it has a result.
toolkit::Task<void> DevicesScreen::refresh(bool quiet) {
  if (quiet && (!shown() || loading_ || connecting_ || mobileSessionActive().value() ||
                desktopSessionActive().value())) {
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  // Copied once, before the first co_await, so that the listing and the local device id are asked
  // for the same coordinator even if the provider changes in between.
  const std::string url = env_.providers->get(coordinatorUrlProvider).value();
  if (!quiet) {
    loading_ = true;
    error_.reset();
    rebuild();
  }
  auto pending = engine::api::listDevices({.coordinatorUrl = url});
  auto listed = co_await pending;
  if (gone(alive)) co_return;
  if (listed.ok()) {
    auto localPending = readLocalDeviceId(url);
    auto local = co_await localPending;
    if (gone(alive)) co_return;
    // When the local id cannot be read the list is still shown, only without leaving out this
    // device.
    hosts_ = filterHosts(listed.value(), local.ok() ? local.value() : std::nullopt);
    error_.reset();
    loading_ = false;
  } else {
    // A quiet refresh never replaces a loaded list by an error.
    if (quiet && hosts_) co_return;
    // A quiet refresh gets here only when no list was ever loaded, so there is nothing to protect
    // from the error.
    error_ = QString::fromStdString(engine::to_string(listed.error()));
    loading_ = false;
  }
  rebuild();
}

// Takes the device by value: the coroutine runs on after the tile, and the callback that held the
// device, may have been deleted by rebuild().
toolkit::Task<void> DevicesScreen::connectTo(engine::DeviceDto device) {
  // Repeating the request for a device that is already connecting does nothing.
  if (!shown() || connecting_ == device.device_id) co_return;
  std::weak_ptr<bool> alive = alive_;
  toolkit::ProviderContainer* providers = env_.providers;
  connecting_ = device.device_id;
  // Replaces the tile by one with the connecting text and a spinner, which is not tappable.
  rebuild();
  auto pending = engine::api::requestSessionConnect(
      {.deviceId = device.device_id, .coordinatorUrl = providers->get(coordinatorUrlProvider).value()});
  auto result = co_await pending;
  // The user moved on (signed out, connected elsewhere, the list closed):
  // a late approval must not open a viewer.
  if (gone(alive) || leaving_) {
    if (result.ok()) console_log("Lumaphore: a connect approved after the device list closed was dropped");
    co_return;
  }
  if (result.ok()) {
    // Another session may have started during the wait. Its address and grant must not be
    // overwritten, so this grant is dropped and just the spinner is cleared below.
    if (providers->get(sessionConnectedProvider).value()) {
      console_log("Lumaphore: a connect approved while another session is shown was dropped");
    } else {
      const engine::ConnectDto grant = result.value();
      // The address and the grant go in before the connected flag, so that whoever reacts to the
      // flag finds both in place.
      providers->get(hostAddrProvider).set(grant.control_addr);
      providers->get(sessionConnectProvider).set(grant);
      providers->get(sessionConnectedProvider).set(true);
      mobileSessionActive().set(true);
      desktopSessionActive().set(true);
    }
  } else {
    notice(connectFailureNotice(result.error()));
  }
  // Setting the providers above can run listeners that take this screen down, so the flag is
  // tested again although there was no co_await in between.
  if (gone(alive)) co_return;
  // Done after success as well, so the tile is back to normal when the user returns from the
  // session.
  connecting_.reset();
  rebuild();
}

// Asks first, then revokes, then loads the list again. The device is held by value because the
// list may be rebuilt while the question is open.
toolkit::Task<void> DevicesScreen::revoke(engine::DeviceDto device) {
  if (!shown()) co_return;
  std::weak_ptr<bool> alive = alive_;
  const auto& colors = ui::lumaphoreTheme().colors;
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("revoke-dialog"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  column->addWidget(listText(QStringLiteral("연결 해제"), "revoke-title", 22, QFont::Normal, colors.onSurface));
  auto* question = listText(QString::fromStdString(device.name) + QStringLiteral(" 기기의 연결을 해제하시겠습니까?"),
                            "revoke-text", 14, QFont::Normal, colors.onSurfaceVariant);
  question->setWordWrap(true);
  column->addWidget(question);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("취소"));
  cancel->setObjectName(QStringLiteral("revoke-cancel"));
  cancel->setProperty("lumoVariant", QStringLiteral("text"));
  auto* confirm = new QPushButton(QStringLiteral("해제"));
  confirm->setObjectName(QStringLiteral("revoke-confirm"));
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  column->addLayout(buttons);

  auto dialog = toolkit::Overlay<bool>::open(this, content);
  // Kept in a member so the destructor can close a question that is still open.
  revokeDialog_ = dialog;
  // The handle is captured by value, and content is the context object, so the connection ends
  // with the dialog's widgets.
  QObject::connect(cancel, &QPushButton::clicked, content, [dialog] { dialog.close(false); });
  QObject::connect(confirm, &QPushButton::clicked, content, [dialog] { dialog.close(true); });
  auto answerPending = dialog.result();
  const std::optional<bool> answer = co_await answerPending;
  if (gone(alive)) co_return;
  revokeDialog_.reset();
  // Only an explicit true goes on. No answer at all counts as a no, the same as false.
  if (answer != std::optional<bool>(true) || leaving_) co_return;

  // While this is set the refresh button is disabled and quiet refreshes are dropped, so no timer
  // tick reloads the list in the middle of the request.
  loading_ = true;
  rebuild();
  auto pending = engine::api::revokeDevice(
      {.deviceId = device.device_id, .coordinatorUrl = env_.providers->get(coordinatorUrlProvider).value()});
  auto result = co_await pending;
  if (gone(alive)) co_return;
  if (result.ok()) {
    // loading_ stays set on this path: the loud refresh that follows takes it over and clears it
    // with its result.
    notice(QStringLiteral("기기 연결이 해제되었습니다."), kRevokedNoticeDuration);
    (void)refresh(false);
    co_return;
  }
  // No refresh follows a failure, so the flag has to be cleared here; left set, it would keep the
  // refresh button disabled and block quiet refreshes.
  loading_ = false;
  rebuild();
  notice(QStringLiteral("해제 실패: ") + QString::fromStdString(engine::to_string(result.error())));
}

toolkit::Task<void> DevicesScreen::logout() {
  if (!shown()) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto pending = engine::api::logout({.coordinatorUrl = env_.providers->get(coordinatorUrlProvider).value()});
  auto result = co_await pending;
  // A failed sign-out leaves the user on this screen, still signed in. This branch touches no
  // member, so it may run before the alive test.
  if (!result.ok()) {
    console_log("Lumaphore: sign-out failed: " + engine::to_string(result.error()));
    co_return;
  }
  if (gone(alive) || leaving_) co_return;
  // Set before the callback and the invalidation: from here on shown() is false, and a connect
  // approved late is dropped by connectTo().
  leaving_ = true;
  refreshTimer_.cancel();
  // The callback may take this screen down: keep what is needed.
  auto signedOut = onSignedOut_;
  env_.providers->get(authLoggedInProvider).invalidate();
  if (signedOut) signedOut();
}

// Does nothing when no page factory was supplied or the screen is not inside a page stack. Each
// call builds a new page.
void DevicesScreen::openSettings() {
  if (!env_.settingsPage) return;
  if (auto* stack = toolkit::PageStack::of(this)) stack->push(env_.settingsPage());
}

void DevicesScreen::keyPressEvent(QKeyEvent* event) {
  // The modifiers must match exactly, so Ctrl+Shift+R does not count. By default Qt reports the
  // Command key as ControlModifier on macOS.
  if (event->key() == Qt::Key_F5 || (event->key() == Qt::Key_R && event->modifiers() == Qt::ControlModifier)) {
    event->accept();
    // While loading, the key is still consumed but starts nothing, in line with the disabled
    // button.
    if (!loading_) (void)refresh(false);
    return;
  }
  QWidget::keyPressEvent(event);
}

// Brings the body in line with hosts_, error_, loading_ and connecting_. The order of the cases
// matters: the spinner is for a first load only, the error page appears only when there is nothing
// to list, and otherwise a list with hosts wins over an error.
void DevicesScreen::rebuild() {
  if (!*alive_) return;
  refresh_->setEnabled(!loading_);
  QWidget* next;
  if (loading_ && !hosts_) {
    // The spinner page is already up; building it again would start its animation over.
    if (body_ && body_->objectName() == QLatin1String("devices-loading")) return;
    next = new QWidget;
    next->setObjectName(QStringLiteral("devices-loading"));
    auto* l = new QVBoxLayout(next);
    l->addStretch(1);
    l->addWidget(new ui::ProgressSpinner(36, 4), 0, Qt::AlignHCenter);
    l->addStretch(1);
  } else if (error_ && (!hosts_ || hosts_->empty())) {
    next = buildError();
  } else if (body_ && body_ == list_.scroll) {
    // The list stays: its scroll position, an open menu and a press on a
    // tile survive a refresh; only what changed is replaced.
    updateList();
    return;
  } else {
    next = buildList();
  }
  if (body_) {
    // The old body may hold the tile whose tap led here: it goes once
    // control is back in the event loop.
    QWidget* old = body_;
    bodyLayout_->removeWidget(old);
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
  }
  body_ = next;
  bodyLayout_->addWidget(next);
  next->show();
}

// Dereferences error_ without a test, so it may be called only while an error is held, as
// rebuild() does.
QWidget* DevicesScreen::buildError() {
  auto* retry = new QPushButton(QStringLiteral("다시 시도"));
  retry->setObjectName(QStringLiteral("devices-retry"));
  connect(retry, &QPushButton::clicked, this, [this] { (void)refresh(false); });
  auto* mark = new ui::LumaphoreMark(96, true);
  auto* page = new ui::LumoCenteredBody(
      {mark, new ui::LumoHeading(QStringLiteral("기기 목록을 불러오지 못했어요"), *error_), retry});
  page->setObjectName(QStringLiteral("devices-error"));
  if (auto* column = page->column()->layout()) {
    column->setSpacing(20);
    column->setAlignment(mark, Qt::AlignHCenter);
  }
  return page;
}

// Builds the parts of the list that do not change and stores the changing ones in list_.
// updateList() then fills them, both here and on later refreshes, so every pointer in list_ must
// be set before it is called.
QWidget* DevicesScreen::buildList() {
  const auto& colors = ui::lumaphoreTheme().colors;
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("devices-list"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("devices-list-content"));
  // The id selector limits the rule to this widget; a rule without a selector would reach its
  // children as well.
  content->setStyleSheet(QStringLiteral("#devices-list-content { background: transparent; }"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 12, 20, 24);
  column->setSpacing(10);

  column->addWidget(listText(QStringLiteral("내 기기"), "devices-title", 22, QFont::Bold, colors.onSurface));
  list_.email = listText(QString(), "account-email", 13, QFont::Normal, colors.onSurfaceVariant);
  column->addWidget(list_.email);
  column->addSpacing(6);

  list_.empty = new QWidget;
  list_.empty->setObjectName(QStringLiteral("devices-empty"));
  auto* l = new QVBoxLayout(list_.empty);
  l->setSpacing(14);
  l->setContentsMargins(0, 24, 0, 24);
  l->addWidget(new ui::LumaphoreMark(96, true), 0, Qt::AlignHCenter);
  l->addWidget(new ui::LumoHeading(QStringLiteral("연결할 Mac이 없어요"),
                                   QStringLiteral("Mac에 Lumaphore Host를 설치하고\n같은 Apple 계정으로 로그인하면 여기에 "
                                                  "나타납니다.")));
  column->addWidget(list_.empty);
  auto* tiles = new QWidget;
  tiles->setObjectName(QStringLiteral("devices-tiles"));
  list_.tiles = new QVBoxLayout(tiles);
  list_.tiles->setContentsMargins(0, 0, 0, 0);
  list_.tiles->setSpacing(10);
  column->addWidget(tiles);
  column->addSpacing(12);
  auto* footnote = new ui::LumoFootnote(
      QStringLiteral("실행 중인 Lumaphore Host만 표시됩니다.\nMac을 탭하면 연결됩니다. 처음 연결할 때는 Mac에서 승인해 "
                     "주세요.\n[한/영] 버튼으로 Mac 입력 소스를 전환하세요."));
  footnote->setObjectName(QStringLiteral("devices-footnote"));
  column->addWidget(footnote);
  column->addStretch(1);
  scroll->setWidget(content);
  list_.scroll = scroll;
  updateList();
  return scroll;
}

void DevicesScreen::updateList() {
  const auto& email = env_.providers->get(authEmailProvider).state();
  // There are two layers to test: the provider may have no data yet, and the data itself may say
  // that there is no email.
  const bool hasEmail = email.has_data() && *email.data;
  list_.email->setText(hasEmail ? QString::fromStdString(**email.data) : QString());
  list_.email->setVisible(hasEmail);

  const std::vector<engine::DeviceDto> none;
  const auto& hosts = hosts_ ? *hosts_ : none;
  list_.empty->setVisible(hosts.empty());

  // Tiles whose device and state are unchanged stay as they are.
  std::vector<DeviceTile*> current;
  for (int i = 0; i < list_.tiles->count(); ++i) {
    if (auto* tile = dynamic_cast<DeviceTile*>(list_.tiles->itemAt(i)->widget())) current.push_back(tile);
  }
  std::weak_ptr<bool> alive = alive_;
  std::vector<DeviceTile*> next;
  for (const auto& host : hosts) {
    // An empty connecting_ compares unequal to an id, so no tile is marked while nothing is
    // connecting.
    const bool connecting = connecting_ == host.device_id;
    // A tile is reused only when its device is equal and its connecting flag is the same. With A
    // and B shown and a connect to B starting, A's tile is kept, and B gets a new one with a
    // spinner while its old tile stays in current.
    auto same = std::find_if(current.begin(), current.end(), [&](DeviceTile* t) {
      return t != nullptr && t->device() == host && t->connecting() == connecting;
    });
    if (same != current.end()) {
      next.push_back(*same);
      *same = nullptr;
      continue;
    }
    std::function<void()> onConnect;
    if (host.online) {
      onConnect = [this, alive, host] {
        if (!gone(alive)) (void)connectTo(host);
      };
    }
    auto onRevoke = [this, alive, host] {
      if (!gone(alive)) (void)revoke(host);
    };
    next.push_back(new DeviceTile(host, std::move(onConnect), std::move(onRevoke), connecting));
  }
  while (QLayoutItem* item = list_.tiles->takeAt(0)) delete item;
  // Deleting a layout item does not delete its widget, so all tiles outlive the emptied layout.
  // Reused ones were set to null in current; what is left there is no longer wanted.
  for (DeviceTile* stale : current) {
    if (stale == nullptr) continue;
    // It may hold the tap that led here: it goes once control is back in
    // the event loop.
    stale->hide();
    stale->setParent(nullptr);
    stale->deleteLater();
  }
  // Kept and new tiles are added together in the order of hosts, so a kept tile moves when the
  // sorting has changed.
  for (DeviceTile* tile : next) {
    list_.tiles->addWidget(tile);
    tile->show();
  }
}

}  // namespace lumaphore::app
