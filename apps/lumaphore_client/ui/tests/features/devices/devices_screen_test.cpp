// The device list on fake time and the fake engine API: which devices are
// hosts, the full and quiet refreshes, connecting (and a late approval that
// must not open a viewer), revoking, signing out and the tiles.

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "../viewer/viewer_test_support.hpp"
#include "lumaphore/app/core/host_addrs.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/features/devices/device_tile.hpp"
#include "lumaphore/app/features/devices/devices_screen.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/ui/layout.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;
using engine::ConnectDto;
using engine::DeviceDto;
using engine::EngineError;
using engine::EngineResult;
using engine::FakeEngineApi;
using engine::SessionConnectFailure;
using Devices = std::vector<DeviceDto>;

// The defaults describe an online Mac in the host role, so a case spells out only the field it
// tests.
DeviceDto host(std::string id, std::string name, std::string platform = "macos", bool online = true,
               std::string role = "host") {
  return DeviceDto{std::move(id), std::move(name), std::move(platform), std::move(role), online};
}

// The kit's widgets have no meta-object of their own: find them by name.
template <class T>
T* child(QObject* root, const char* name) {
  // The cast goes by the C++ runtime type, and casting null gives null, so one null check at the
  // caller covers both a missing widget and one of another type.
  return dynamic_cast<T*>(root->findChild<QWidget*>(QString::fromLatin1(name)));
}

// Keeps the order of the input, so comparing the result checks the sorting as well as which
// devices were kept.
std::vector<std::string> ids(const Devices& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.device_id);
  return out;
}

// Devices are told apart by id and not by name, because the cases are about equal names. In the
// first, "b" trims and folds to the same name as "a" and is dropped, then "Laptop" sorts before
// "Studio Mac", which gives c, a.
TEST(HostFilter, KeepsOnlineHostsOncePerNameSortedByCodeUnits) {
  struct Case {
    const char* what;
    Devices devices;
    std::optional<std::string> local;
    // Ids in display order, which can differ from the order in devices: Zeta, alpha, Beta come out
    // as b, z, a because 'B' and 'Z' are smaller code units than 'a'.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"names differing in case and surrounding spaces: the first listed wins",
       {host("a", "Studio Mac"), host("b", "  studio MAC \t"), host("c", "Laptop")},
       std::nullopt,
       {"c", "a"}},
      {"a capitalised role, an offline host and this computer are left out",
       {host("a", "One", "macos", true, "Host"), host("b", "Two", "macos", false), host("me", "Three"),
        host("d", "Four", "macos", true, "viewer"), host("e", "Five")},
       "me",
       {"e"}},
      {"capital letters sort before small ones", {host("z", "Zeta"), host("a", "alpha"), host("b", "Beta")},
       std::nullopt, {"b", "z", "a"}},
      {"a dropped duplicate does not come back after an excluded one",
       {host("x", "Mac", "macos", false), host("y", "mac"), host("z", "MAC ")},
       std::nullopt,
       {"y"}},
      {"no local id keeps every host", {host("me", "Me")}, std::nullopt, {"me"}},
      {"nothing listed", {}, "me", {}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since each one fails on the same line below.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids(filterHosts(c.devices, c.local)), c.expected);
  }
}

TEST(DeviceTileText, PlatformLabelsAndIcons) {
  // Only three ids have a label of their own; the rest, the empty id included, come back
  // unchanged.
  const std::pair<const char*, const char*> labels[] = {
      {"macos", "Mac"}, {"windows", "Windows PC"}, {"linux", "Linux"}, {"ios", "ios"}, {"android", "android"},
      {"plan9", "plan9"}, {"", ""}};
  for (const auto& [platform, label] : labels) EXPECT_EQ(platformLabel(platform), QString::fromUtf8(label)) << platform;
  // The icon of an id that has none of its own is the yardstick: a known platform must differ from
  // it.
  const QString generic = platformIcon("plan9");
  for (const char* known : {"macos", "windows", "linux", "ios", "android"}) {
    EXPECT_NE(platformIcon(known), generic) << known;
  }
  // Matching is by exact case, so a capitalised "Macos" falls back to the generic icon.
  EXPECT_EQ(platformIcon("Macos"), generic);
}

class DevicesTest : public testing::ViewerTest {
 protected:
  // The handlers read the fixture's members when they are called, not when they are set. A test
  // can therefore change listed or listError after open(), and the next refresh sees the change.
  void SetUp() override {
    ViewerTest::SetUp();
    fake->handlers.listDevices = [this](const engine::ListDevicesArgs&) {
      // The order decides which answer wins: a held answer first, then an error, then the list. A
      // test that leaves pendingList set would never reach the other two.
      if (pendingList) return pendingList->future();
      if (listError) return FakeEngineApi::fails<Devices>(EngineError::engine_text(*listError));
      return FakeEngineApi::ready(listed);
    };
    fake->handlers.localDeviceId = [](const engine::LocalDeviceIdArgs&) {
      // The same id as the third entry of listed, so by default this computer is filtered out and
      // two tiles remain.
      return EngineResult<std::optional<std::string>>(std::optional<std::string>("me"));
    };
    fake->handlers.requestSessionConnect = [this](const engine::RequestSessionConnectArgs&) {
      // One promise for each request, in call order. Two connects can wait at once, and a test can
      // answer them in either order by index.
      connectPromises.emplace_back();
      return connectPromises.back().future();
    };
    fake->handlers.storedEmail = [](const engine::StoredEmailArgs&) {
      return EngineResult<std::optional<std::string>>(std::optional<std::string>("user@example.com"));
    };
  }
  void TearDown() override {
    // The screen goes while the providers, the scheduler and the fake are still there, because its
    // teardown may use them.
    window.reset();
    // No event loop runs here to carry out deleteLater(), so the pending deletions are delivered
    // by hand before the base class tears down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ViewerTest::TearDown();
  }

  // Builds a new window around a new screen and may be called again after window.reset().
  // Handlers, providers and call counts carry over, so a second open() adds to the earlier counts.
  DevicesScreen* open() {
    window = std::make_unique<QWidget>();
    // Lets show() lay the widgets out and mark them visible without a window appearing on the
    // display.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    stack = new toolkit::PageStack;
    layout->addWidget(stack);
    DevicesEnv env{&scheduler, &providers, &lifecycle, []() -> QWidget* {
                     auto* page = new QLabel(QStringLiteral("settings"));
                     page->setObjectName(QStringLiteral("settings-page"));
                     return page;
                   }};
    screen = new DevicesScreen(env, [this] { ++signedOut; });
    stack->set_root(screen);
    bars = new toolkit::SnackBars(window.get(), scheduler);
    window->resize(640, 720);
    window->show();
    // Delivers the answers that are already complete, so the first load is over when this returns,
    // unless pendingList holds it back.
    scheduler.run_microtasks();
    return screen;
  }
  // Names in tile order, so a comparison also checks the sorting.
  std::vector<QString> tileNames() const {
    std::vector<QString> out;
    for (auto* tile : screen->tiles()) out.push_back(QString::fromStdString(tile->device().name));
    return out;
  }
  // Null when the device has no tile. Tests that act on a tile after a change look it up again by
  // id instead of trusting an older pointer.
  DeviceTile* tile(const std::string& id) const {
    for (auto* t : screen->tiles())
      if (t->device().device_id == id) return t;
    return nullptr;
  }
  QString notice() const { return bars->current_text(); }
  // The overlay open now (closed ones linger hidden until deleted).
  toolkit::OverlayWidget* overlay() const {
    // Only direct children of the window are searched, so an overlay has to be parented to the
    // window itself to be found.
    for (auto* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (auto* o = dynamic_cast<toolkit::OverlayWidget*>(w); o && !o->isHidden()) return o;
    return nullptr;
  }
  // Answers the i-th connect request, counted from 0 over the whole test, and runs what waits on
  // it. The at() throws if fewer requests were made, so a missing request can't pass unseen.
  void completeConnect(std::size_t i, EngineResult<ConnectDto> r) {
    connectPromises.at(i).complete(std::move(r));
    scheduler.run_microtasks();
  }
  // Only the control address varies, which is enough to tell two grants apart when a test asks
  // which one was kept.
  static ConnectDto grant(std::string addr = "10.0.0.5:9847") {
    return ConnectDto{std::move(addr), std::string("10.0.0.5:9848"), engine::SignalingModeDto::lanDirect, "host-a",
                      std::string("ab")};
  }
  // A session leaves its mark in five places: two providers for the grant and its state, the host
  // address, and two process-wide flags. All are checked, so a half-applied grant shows up.
  void expectNoSession() {
    EXPECT_FALSE(providers.get(sessionConnectedProvider).value());
    EXPECT_FALSE(providers.get(sessionConnectProvider).value().has_value());
    EXPECT_EQ(providers.get(hostAddrProvider).value(), kDefaultHostControlAddr);
    EXPECT_FALSE(desktopSessionActive().value());
    EXPECT_FALSE(mobileSessionActive().value());
  }

  // Declared before the window: the screen goes first.
  toolkit::ProviderContainer providers;
  toolkit::FakeLifecycle lifecycle;
  // Deliberately not in display order: listed[0] is "Studio", yet its tile comes second, after
  // "Attic".
  Devices listed{host("host-a", "Studio"), host("host-b", "Attic", "linux"), host("me", "This one")};
  std::optional<std::string> listError;
  // While set, list requests stay unanswered until a test completes the promise, which is how the
  // loading state is held still.
  std::optional<toolkit::Promise<EngineResult<Devices>>> pendingList;
  std::vector<toolkit::Promise<EngineResult<ConnectDto>>> connectPromises;
  int signedOut = 0;
  // The raw pointers below are not cleared by window.reset(). After it they must not be used until
  // open() has set them again.
  std::unique_ptr<QWidget> window;
  toolkit::PageStack* stack = nullptr;
  toolkit::SnackBars* bars = nullptr;
  DevicesScreen* screen = nullptr;
};

TEST_F(DevicesTest, FullRefreshShowsASpinnerThenTheHostsWithTheAccount) {
  // Has to come before open(), which sends the first list request and would otherwise return with
  // the list already loaded.
  pendingList.emplace();
  open();
  EXPECT_TRUE(screen->loading());
  EXPECT_EQ(screen->body()->objectName(), "devices-loading");
  EXPECT_FALSE(screen->refreshButton()->isEnabled());
  pendingList->complete(EngineResult<Devices>(listed));
  // Later requests must not land on the promise just used; from here the handler answers with
  // listed again.
  pendingList.reset();
  scheduler.run_microtasks();
  EXPECT_FALSE(screen->loading());
  EXPECT_TRUE(screen->refreshButton()->isEnabled());
  EXPECT_EQ(screen->body()->objectName(), "devices-list");
  EXPECT_EQ(tileNames(), (std::vector<QString>{"Attic", "Studio"}));
  auto* email = screen->body()->findChild<QLabel*>("account-email");
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->text(), "user@example.com");
  ASSERT_EQ(fake->calls.listDevices.size(), 1u);
  // Compared with the provider's value instead of a literal, so the check holds whatever the
  // default address is.
  EXPECT_EQ(fake->calls.listDevices[0].coordinatorUrl, providers.get(coordinatorUrlProvider).value());
  EXPECT_EQ(tile("host-b")->subtitle(), "Linux");
  EXPECT_EQ(tile("host-a")->iconColor(), QColor(0xFFD4AF5F));
}

TEST_F(DevicesTest, EmptyListAndErrorPage) {
  // Only this computer is listed, so filtering leaves nothing. That is a list page with an empty
  // notice inside it, not an error.
  listed = {host("me", "This one")};
  open();
  EXPECT_EQ(screen->body()->objectName(), "devices-list");
  ASSERT_NE(screen->body()->findChild<QWidget*>("devices-empty"), nullptr);
  EXPECT_TRUE(screen->tiles().empty());

  // A failed full refresh with no hosts: the error page; its button retries.
  listError = "coordinator unreachable";
  screen->refreshButton()->click();
  scheduler.run_microtasks();
  ASSERT_EQ(screen->body()->objectName(), "devices-error");
  auto* title = screen->body()->findChild<QLabel*>("lumo-heading-title");
  auto* subtitle = screen->body()->findChild<QLabel*>("lumo-heading-subtitle");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(subtitle, nullptr);
  EXPECT_EQ(title->text(), "기기 목록을 불러오지 못했어요");
  // The engine's own text must appear somewhere in the subtitle; the wording around it is left
  // open.
  EXPECT_TRUE(subtitle->text().contains("coordinator unreachable"));
  listError.reset();
  listed = {host("h", "Mac mini")};
  auto* retry = screen->body()->findChild<QPushButton*>("devices-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), "다시 시도");
  retry->click();
  scheduler.run_microtasks();
  EXPECT_EQ(tileNames(), (std::vector<QString>{"Mac mini"}));

  // With hosts shown, a failed full refresh keeps the list and shows no error.
  listError = "later failure";
  screen->refreshButton()->click();
  scheduler.run_microtasks();
  EXPECT_EQ(screen->body()->objectName(), "devices-list");
  EXPECT_EQ(tileNames(), (std::vector<QString>{"Mac mini"}));
}

TEST_F(DevicesTest, QuietRefreshRunsEveryTenSecondsAndOnResume) {
  open();
  ASSERT_EQ(fake->calls.listDevices.size(), 1u);
  // One second short of the period, so that the next step shows the request falls at ten seconds
  // and not earlier.
  scheduler.advance(9s);
  EXPECT_EQ(fake->calls.listDevices.size(), 1u);
  scheduler.advance(1s);
  EXPECT_EQ(fake->calls.listDevices.size(), 2u);
  // Leaves the resumed state first, so that the next call is a real change to it. No time passes,
  // so the third request can only come from resuming.
  lifecycle.set(toolkit::LifecycleState::inactive);
  lifecycle.set(toolkit::LifecycleState::resumed);
  scheduler.run_microtasks();
  EXPECT_EQ(fake->calls.listDevices.size(), 3u);
  // A new host appears without a spinner.
  listed.push_back(host("host-c", "Basement"));
  scheduler.advance(10s);
  EXPECT_EQ(tileNames(), (std::vector<QString>{"Attic", "Basement", "Studio"}));
}

TEST_F(DevicesTest, QuietRefreshSkippedWhileLoadingConnectingOrInASession) {
  open();
  // A lambda and not a stored number, so each use counts afresh. The count runs 1, 2, 3, 4 through
  // the test, and each skipped refresh leaves it where it was.
  const auto calls = [this] { return fake->calls.listDevices.size(); };
  ASSERT_EQ(calls(), 1u);
  // While a connect waits for the host's approval.
  (void)screen->connectTo(listed[0]);
  scheduler.advance(10s);
  EXPECT_EQ(calls(), 1u);
  completeConnect(0, EngineResult<ConnectDto>(Err(EngineError::connect(SessionConnectFailure::hostDenied))));
  // Exactly one more request: the denial frees the refresh, and the turn skipped during the wait
  // is not made up for.
  scheduler.advance(10s);
  EXPECT_EQ(calls(), 2u);
  // While loading (a full refresh waits).
  pendingList.emplace();
  screen->refreshButton()->click();
  // The click sends the request at once, before any microtask runs, so this third call is the full
  // refresh itself.
  EXPECT_EQ(calls(), 3u);
  scheduler.advance(10s);
  EXPECT_EQ(calls(), 3u);
  pendingList->complete(EngineResult<Devices>(listed));
  pendingList.reset();
  scheduler.run_microtasks();
  // During a session.
  for (auto* flag : {&desktopSessionActive(), &mobileSessionActive()}) {
    // The flags are raised one at a time, which shows that either alone is enough to hold the
    // refresh back.
    flag->set(true);
    scheduler.advance(10s);
    EXPECT_EQ(calls(), 3u);
    flag->set(false);
  }
  scheduler.advance(10s);
  EXPECT_EQ(calls(), 4u);
}

TEST_F(DevicesTest, QuietFailureKeepsALoadedListButShowsTheErrorBeforeAnyLoad) {
  open();
  listError = "network down";
  scheduler.advance(10s);
  EXPECT_EQ(tileNames(), (std::vector<QString>{"Attic", "Studio"}));
  // The failure leaves no trace, neither a stored error nor a notice, because the user did not ask
  // for this refresh.
  EXPECT_FALSE(screen->errorText().has_value());
  EXPECT_EQ(notice(), "");

  // Never loaded: a quiet failure shows like a full one.
  window.reset();
  // Set before open(), so this screen's very first load fails. The quiet refresh ten seconds later
  // must then replace "first" with "second".
  listError = "first";
  open();
  ASSERT_EQ(screen->body()->objectName(), "devices-error");
  listError = "second";
  scheduler.advance(10s);
  ASSERT_EQ(screen->body()->objectName(), "devices-error");
  EXPECT_EQ(screen->errorText(), QString("second"));
}

TEST_F(DevicesTest, ConnectStoresTheGrantAndRaisesTheSessionFlags) {
  open();
  auto* studio = tile("host-a");
  ASSERT_NE(studio, nullptr);
  ASSERT_TRUE(studio->tappable());
  // A real click on the tile, so the path from the tile to the request is tested too, and not just
  // connectTo().
  QTest::mouseClick(studio, Qt::LeftButton, {}, studio->rect().center());
  ASSERT_EQ(fake->calls.requestSessionConnect.size(), 1u);
  EXPECT_EQ(fake->calls.requestSessionConnect[0].deviceId, "host-a");
  EXPECT_EQ(fake->calls.requestSessionConnect[0].coordinatorUrl, providers.get(coordinatorUrlProvider).value());
  // The host has not answered yet, so this is the waiting state; it clears once the grant arrives.
  EXPECT_EQ(screen->connecting(), std::optional<std::string>("host-a"));
  // The tile being connected waits and ignores taps; another may be tapped.
  auto* waiting = tile("host-a");
  EXPECT_EQ(waiting->subtitle(), "연결하는 중… Mac에서 승인해 주세요");
  EXPECT_FALSE(waiting->tappable());
  QTest::mouseClick(waiting, Qt::LeftButton, {}, waiting->rect().center());
  EXPECT_EQ(fake->calls.requestSessionConnect.size(), 1u);

  completeConnect(0, EngineResult<ConnectDto>(grant()));
  EXPECT_EQ(providers.get(hostAddrProvider).value(), "10.0.0.5:9847");
  EXPECT_EQ(providers.get(sessionConnectProvider).value(), std::optional<ConnectDto>(grant()));
  EXPECT_TRUE(providers.get(sessionConnectedProvider).value());
  // Both flags go up, though the test names no desktop or mobile form.
  EXPECT_TRUE(mobileSessionActive().value());
  EXPECT_TRUE(desktopSessionActive().value());
  EXPECT_FALSE(screen->connecting().has_value());
}

TEST_F(DevicesTest, EachConnectFailureHasItsNoticeAndChangesNothing) {
  open();
  struct Case {
    EngineError error;
    const char* notice;
  };
  // A known connect failure has a fixed sentence. Other engine errors are appended to "연결 실패: ",
  // and a panic also carries "engine panic: ", so "engine fault" becomes "연결 실패: engine panic:
  // engine fault".
  const Case cases[] = {
      {EngineError::connect(SessionConnectFailure::hostDenied), "호스트가 연결을 거부했습니다"},
      {EngineError::connect(SessionConnectFailure::hostTimeout),
       "호스트가 응답하지 않습니다. Mac이 잠자기 중이면 깨운 뒤 다시 시도해 주세요."},
      {EngineError::connect(SessionConnectFailure::hostExpired),
       "호스트가 응답하지 않습니다 (요청 만료). Mac이 잠자기 중이면 깨운 뒤 다시 시도해 주세요."},
      {EngineError::connect(SessionConnectFailure::notRegistered), "이 기기가 등록되지 않았습니다. 앱을 다시 시작하세요."},
      {EngineError::connect(SessionConnectFailure::other), "연결에 실패했습니다"},
      {EngineError::engine_text("socket closed"), "연결 실패: socket closed"},
      {EngineError::panic("engine fault"), "연결 실패: engine panic: engine fault"},
  };
  // Each round makes one connect, so i is also the index of its promise.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].notice);
    (void)screen->connectTo(listed[0]);
    completeConnect(i, EngineResult<ConnectDto>(Err(cases[i].error)));
    // No time passes between rounds, so a new notice has to replace the last one at once instead
    // of queueing behind it.
    EXPECT_EQ(notice(), QString::fromUtf8(cases[i].notice));
    EXPECT_FALSE(screen->connecting().has_value());
    EXPECT_EQ(screen->body()->objectName(), "devices-list");
    EXPECT_EQ(tileNames(), (std::vector<QString>{"Attic", "Studio"}));
    expectNoSession();
  }
}

TEST_F(DevicesTest, ALateApprovalAfterTheListClosedIsDropped) {
  open();
  (void)screen->connectTo(listed[0]);
  window.reset();  // the user moved on: the device list is gone
  // The promise belongs to the fixture, so it can still be answered after the screen that asked is
  // gone.
  completeConnect(0, EngineResult<ConnectDto>(grant()));
  expectNoSession();
  // Stops the test here if nothing was logged, because back() on an empty container is undefined.
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "Lumaphore: a connect approved after the device list closed was dropped");
}

TEST_F(DevicesTest, AnswersAfterSigningOutAreDropped) {
  open();
  (void)screen->connectTo(listed[0]);
  (void)screen->connectTo(listed[1]);
  // Both connects are still waiting at this point. One is approved and one denied afterwards, so
  // neither a session nor a failure notice may come of them.
  QTest::mouseClick(screen->logoutButton(), Qt::LeftButton);
  scheduler.run_microtasks();
  ASSERT_EQ(signedOut, 1);
  completeConnect(0, EngineResult<ConnectDto>(grant()));
  completeConnect(1, EngineResult<ConnectDto>(Err(EngineError::connect(SessionConnectFailure::hostDenied))));
  expectNoSession();
  EXPECT_EQ(notice(), "");
}

TEST_F(DevicesTest, ALateApprovalAfterConnectingElsewhereIsDropped) {
  open();
  (void)screen->connectTo(listed[0]);
  (void)screen->connectTo(listed[1]);
  // A second connect takes over from the first without waiting for its answer.
  EXPECT_EQ(screen->connecting(), std::optional<std::string>("host-b"));
  // The two grants differ in address, so the checks below show which one was stored. The newer
  // request is answered first and the older approval must not overwrite it.
  completeConnect(1, EngineResult<ConnectDto>(grant("10.0.0.7:9847")));
  ASSERT_TRUE(providers.get(sessionConnectedProvider).value());
  completeConnect(0, EngineResult<ConnectDto>(grant("10.0.0.5:9847")));
  EXPECT_EQ(providers.get(hostAddrProvider).value(), "10.0.0.7:9847");
  EXPECT_EQ(providers.get(sessionConnectProvider).value()->control_addr, "10.0.0.7:9847");
}

TEST_F(DevicesTest, RevokeAsksFirstAndABarrierTapRevokesNothing) {
  open();
  auto* studio = tile("host-a");
  // The menu has a single entry, which is why the tests here can take actions()[0] as the revoke
  // action.
  ASSERT_EQ(studio->menu()->actions().size(), 1);
  EXPECT_EQ(studio->menu()->actions()[0]->text(), "기기 연결 해제");
  studio->menu()->actions()[0]->trigger();
  auto* dialog = overlay();
  ASSERT_NE(dialog, nullptr);
  auto* text = dialog->findChild<QLabel*>("revoke-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "Studio 기기의 연결을 해제하시겠습니까?");
  // A tap on the barrier, outside the box.
  QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
  scheduler.run_microtasks();
  EXPECT_EQ(overlay(), nullptr);
  EXPECT_TRUE(fake->calls.revokeDevice.empty());
  // Backing out must not leave the screen in the loading state, which would also hold back the
  // quiet refresh.
  EXPECT_FALSE(screen->loading());

  // "취소" likewise.
  tile("host-a")->menu()->actions()[0]->trigger();
  ASSERT_NE(overlay(), nullptr);
  overlay()->findChild<QPushButton*>("revoke-cancel")->click();
  scheduler.run_microtasks();
  EXPECT_TRUE(fake->calls.revokeDevice.empty());
}

TEST_F(DevicesTest, RevokeConfirmedThenRefreshes) {
  open();
  tile("host-a")->menu()->actions()[0]->trigger();
  ASSERT_NE(overlay(), nullptr);
  // The fake does not change its list on a revoke, so the host is removed here, before the
  // confirmation. The tile disappears only if the screen then asks for the list again.
  listed.erase(listed.begin());
  overlay()->findChild<QPushButton*>("revoke-confirm")->click();
  scheduler.run_microtasks();
  ASSERT_EQ(fake->calls.revokeDevice.size(), 1u);
  EXPECT_EQ(fake->calls.revokeDevice[0].deviceId, "host-a");
  EXPECT_EQ(notice(), "기기 연결이 해제되었습니다.");
  // One request from opening and one after the revoke; no time has passed for a timed refresh.
  EXPECT_EQ(fake->calls.listDevices.size(), 2u);
  EXPECT_EQ(tileNames(), (std::vector<QString>{"Attic"}));
  // The notice is gone after four seconds, which is too short for the ten-second refresh to play a
  // part.
  scheduler.advance(4s);
  EXPECT_EQ(notice(), "");
}

TEST_F(DevicesTest, RevokeFailureClearsLoadingWithANotice) {
  fake->handlers.revokeDevice = [](const engine::RevokeDeviceArgs&) {
    return FakeEngineApi::fails<void>(EngineError::engine_text("forbidden"));
  };
  open();
  tile("host-b")->menu()->actions()[0]->trigger();
  overlay()->findChild<QPushButton*>("revoke-confirm")->click();
  scheduler.run_microtasks();
  EXPECT_EQ(notice(), "해제 실패: forbidden");
  EXPECT_FALSE(screen->loading());
  // Still only the opening request: a failed revoke does not reload the list.
  EXPECT_EQ(fake->calls.listDevices.size(), 1u);
}

TEST_F(DevicesTest, SignOutInvalidatesTheSignInAndFailureChangesNothing) {
  fake->handlers.logout = [](const engine::LogoutArgs&) {
    return FakeEngineApi::fails<void>(EngineError::engine_text("offline"));
  };
  open();
  (void)providers.get(authLoggedInProvider);
  // The provider has just been read once, so this is the count to compare with. Invalidating it
  // shows as one more check, which must happen after a successful sign-out and not after a failed
  // one.
  const auto checks = fake->calls.isLoggedIn.size();
  screen->logoutButton()->click();
  scheduler.run_microtasks();
  EXPECT_EQ(signedOut, 0);
  EXPECT_EQ(fake->calls.isLoggedIn.size(), checks);
  // Without the failing handler the fake's own answer applies, and the second sign-out goes
  // through.
  fake->handlers.logout = nullptr;
  screen->logoutButton()->click();
  scheduler.run_microtasks();
  EXPECT_EQ(signedOut, 1);
  EXPECT_EQ(fake->calls.isLoggedIn.size(), checks + 1);
  EXPECT_EQ(fake->calls.logout.size(), 2u);
  // The refresh stopped with the sign-out.
  const auto lists = fake->calls.listDevices.size();
  // Long enough for two quiet refreshes, had they still been running.
  scheduler.advance(20s);
  EXPECT_EQ(fake->calls.listDevices.size(), lists);
}

TEST_F(DevicesTest, UnknownPlatformShowsTheGenericIconAndItsOwnName) {
  listed = {host("p9", "Bell Labs", "plan9")};
  open();
  auto* t = tile("p9");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->subtitle(), "plan9");
  // Needs child() because this widget can't be found by its own type.
  auto* icon = child<ui::LumoIconBox>(t, "lumo-icon-box");
  ASSERT_NE(icon, nullptr);
  auto* pill = child<ui::StatusPill>(t, "status-pill");
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->label(), "온라인");
  EXPECT_EQ(pill->color(), QColor(0xFF5FD38A));
}

// Names, e-mail and error texts come from other devices and the
// coordinator: markup in them is shown as text.
TEST_F(DevicesTest, TextsFromOutsideAreShownAsPlainText) {
  const std::string markup = "<b>Evil</b><img src=\"x\">";
  // A label counts as plain if its format is PlainText, or if it is AutoText and Qt would not take
  // the present text for markup. Any other format fails, even with harmless text.
  const auto plain = [](const QLabel* l) {
    return l->textFormat() == Qt::PlainText || (l->textFormat() == Qt::AutoText && !Qt::mightBeRichText(l->text()));
  };
  listed = {host("x", markup)};
  fake->handlers.storedEmail = [markup](const engine::StoredEmailArgs&) {
    return EngineResult<std::optional<std::string>>(std::optional<std::string>(markup + "@example.com"));
  };
  open();
  auto* t = tile("x");
  ASSERT_NE(t, nullptr);
  auto* name = t->findChild<QLabel*>("device-name");
  ASSERT_NE(name, nullptr);
  // The name must arrive whole, tags included: neither stripped nor escaped.
  EXPECT_EQ(name->text().toStdString(), markup);
  EXPECT_TRUE(plain(name));
  auto* email = screen->body()->findChild<QLabel*>("account-email");
  ASSERT_NE(email, nullptr);
  EXPECT_TRUE(plain(email));

  // The question contains the device's name, so the dialog is a further place where the markup
  // could be rendered.
  t->menu()->actions()[0]->trigger();
  ASSERT_NE(overlay(), nullptr);
  auto* question = overlay()->findChild<QLabel*>("revoke-text");
  ASSERT_NE(question, nullptr);
  EXPECT_TRUE(plain(question));
  overlay()->findChild<QPushButton*>("revoke-cancel")->click();
  scheduler.run_microtasks();

  (void)screen->connectTo(listed[0]);
  completeConnect(0, EngineResult<ConnectDto>(Err(EngineError::engine_text(markup))));
  auto* snack = window->findChild<QLabel*>("snack-bar");
  ASSERT_NE(snack, nullptr);
  // The error text is appended unchanged, so the notice has to be plain as well.
  EXPECT_EQ(snack->text().toStdString(), "연결 실패: " + markup);
  EXPECT_TRUE(plain(snack));
}

// The quiet refresh keeps the list the user is looking at: the scroll
// position, an open tile menu and a press on a tile survive it, whether the
// hosts changed or not.
TEST_F(DevicesTest, QuietRefreshKeepsTheListItsScrollAnOpenMenuAndAPress) {
  listed.clear();
  // The numbers run from 10 to 21, all two digits, so sorting by code units matches counting
  // order. With plain 0 to 11, "Host 10" would sort before "Host 2".
  for (int i = 0; i < 12; ++i) listed.push_back(host("h" + std::to_string(i), "Host " + std::to_string(10 + i)));
  open();
  window->resize(640, 400);
  // Lets the smaller size take effect, so that the scroll bar has a range before it is read.
  QCoreApplication::processEvents();
  // Kept to compare addresses later: the refresh must update this very widget, not put an equal
  // one in its place.
  auto* list = screen->body();
  auto* scroll = qobject_cast<QScrollArea*>(list);
  ASSERT_NE(scroll, nullptr);
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  const int scrolled = scroll->verticalScrollBar()->value();
  auto* kept = tile("h5");
  ASSERT_NE(kept, nullptr);
  kept->menuButton()->click();
  ASSERT_TRUE(kept->menu()->isVisible());
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a host added" : "same hosts");
    // "Host 99" sorts last, so it is added below the visible part and the scroll value should stay
    // the same.
    if (changed) listed.push_back(host("h99", "Host 99"));
    scheduler.advance(10s);
    EXPECT_EQ(screen->body(), list);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(tile("h5"), kept);
    EXPECT_TRUE(kept->menu()->isVisible());
  }
  EXPECT_EQ(tileNames().back(), "Host 99");
  kept->menu()->hide();

  // A press on a tile, released only after a refresh that changed the list.
  auto* pressed = tile("h7");
  QTest::mousePress(pressed, Qt::LeftButton, {}, QPoint(20, 20));
  // Removes "h0", the first tile, so the ones below it move up while the button is held. The press
  // survives only if the "h7" tile is reused.
  listed.erase(listed.begin());
  scheduler.advance(10s);
  EXPECT_EQ(tile("h7"), pressed);
  QTest::mouseRelease(pressed, Qt::LeftButton, {}, QPoint(20, 20));
  scheduler.run_microtasks();
  // Exactly one request, for the tile that was pressed, though its place in the list has changed.
  ASSERT_EQ(fake->calls.requestSessionConnect.size(), 1u);
  EXPECT_EQ(fake->calls.requestSessionConnect[0].deviceId, "h7");
}

TEST_F(DevicesTest, SettingsButtonOpensTheSettingsPageOverTheList) {
  open();
  EXPECT_EQ(screen->settingsButton()->objectName(), "open-settings");
  EXPECT_EQ(screen->settingsButton()->toolTip(), "설정");
  screen->settingsButton()->click();
  // The list stays in the stack beneath the settings page, hence two.
  EXPECT_EQ(stack->depth(), 2);
  EXPECT_EQ(stack->top()->objectName(), "settings-page");
}

TEST_F(DevicesTest, TheRefreshTimerEndsWithTheScreen) {
  open();
  // At least one, as other timers may share the scheduler; after the window is gone the count must
  // be exactly zero.
  EXPECT_GE(scheduler.pending_timers(), 1u);
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(scheduler.pending_timers(), 0u);
  scheduler.advance(30s);
  // Thirty seconds would have brought three more requests, so only the opening one may be counted.
  EXPECT_EQ(fake->calls.listDevices.size(), 1u);
}

}  // namespace
}  // namespace lumaphore::app
