// The settings page under the offscreen platform, on fake time, with the
// fake engine API, a private settings folder and a scripted shell channel.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "../viewer/viewer_test_support.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/stream_preferences.hpp"
#include "lumaphore/app/features/settings/settings_screen.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;
using engine::EngineError;
using engine::EngineResult;
using engine::FakeEngineApi;

// Drives the settings page the way a user would: a test pushes it onto a page stack in a window
// kept off the screen, finds widgets by object name, clicks them and looks at the outcome.
// Outcomes are read from the notifiers, the files in the settings folder, the calls recorded by
// the fake engine and the shell channel, and the snack bar text. The page borrows the fixture's
// scheduler, providers and messenger, so the widgets must go before these do. Answers arrive when
// settle() runs, and a handler has to be in place before the step that reaches it.
constexpr const char* kUrl = "https://coordinator.test";

// A file that can't be opened gives nullopt, while an empty one gives "", so a missing setting and
// a blank one fail a comparison differently. Binary mode keeps the bytes as stored: a trailing
// newline would count as a difference.
std::optional<std::string> fileContent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Settings : public testing::ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    providers.get(coordinatorUrlProvider).set(kUrl);
    // The page asks for its version while it opens, so this handler must be set before open(). A
    // test that needs another answer replaces it first.
    appInfo.set_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
      // Recorded before it is answered, and that includes the version request from open(). Tests
      // that count calls clear the list after opening.
      appInfoCalls.push_back(call);
      if (call.method == "appVersion") {
        result.success(toolkit::Value("1.4.0 (88)"));
      } else {
        // Other methods, openUrl among them, are answered with true.
        result.success(toolkit::Value(true));
      }
    });
    window = std::make_unique<QWidget>();
    window->resize(960, 640);
    // show() still runs layout and visibility handling, which the geometry checks and find()
    // depend on, but no window appears.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(window.get());
    // With no margins the stack gets the full 960 pixels, so the width limit checked in the first
    // test comes from the page and not from the window.
    layout->setContentsMargins(0, 0, 0, 0);
    stack = new toolkit::PageStack;
    // The layout hands the stack to the window, which deletes it. The raw pointer is good until
    // window.reset().
    layout->addWidget(stack);
    bars = new toolkit::SnackBars(window.get(), scheduler);
    // A plain root page, so depth 1 means the settings page is gone and depth 2 that it is on top.
    stack->set_root(new QLabel(QStringLiteral("devices")));
    window->show();
  }
  void TearDown() override {
    // The page holds pointers to the scheduler, the providers and the messenger. The widgets are
    // destroyed first, while the fixture is still whole.
    window.reset();
    ViewerTest::TearDown();
  }
  // Pushes the settings page, as the device list does.
  void open() {
    page = new SettingsScreen(SettingsEnv{&scheduler, &providers, &messenger});
    stack->push(page);
    settle();
  }
  // The first round runs work that is already due, the posted Qt events may queue more, and the
  // second round picks that up. Fake time stands still here, so a snack bar never expires through
  // settle(); that takes scheduler.advance().
  void settle() {
    scheduler.run_microtasks();
    QCoreApplication::sendPostedEvents();
    scheduler.run_microtasks();
  }
  // Takes the first widget with this name that is visible within the window, so a page or dialog
  // that is hidden but not yet deleted is passed over. The result is nullptr both when nothing
  // visible matches and when the match is not a T.
  template <class T = QAbstractButton>
  T* find(const char* key) const {
    for (auto* w : window->findChildren<QWidget*>(QString::fromLatin1(key)))
      if (w->isVisibleTo(window.get())) return dynamic_cast<T*>(w);
    return nullptr;
  }
  void tap(const char* key) {
    auto* b = find(key);
    // A failed ASSERT leaves tap() alone; the calling test goes on with its next line.
    ASSERT_NE(b, nullptr) << key;
    // click() does nothing on a disabled button, so such a tap passes here without any effect.
    // Tests have to check the outcome, not the tap.
    b->click();
    settle();
  }
  QString snack() const { return bars->current_text(); }

  toolkit::ProviderContainer providers;
  toolkit::Messenger messenger{scheduler};
  // Built from messenger, so it must stay declared below it.
  toolkit::MethodChannel appInfo{messenger, kAppInfoChannel};
  std::vector<toolkit::MethodCall> appInfoCalls;
  std::unique_ptr<QWidget> window;
  toolkit::PageStack* stack = nullptr;
  toolkit::SnackBars* bars = nullptr;
  SettingsScreen* page = nullptr;
};

TEST_F(Settings, ShowsEveryCardWithItsKeyAndTheTitle) {
  open();
  for (const char* key : {"video-quality-desktop", "clipboard-sync-toggle", "pair-approve", "link-guide",
                          "link-privacy", "link-terms", "link-licenses", "app-version", "account-deletion"}) {
    EXPECT_NE(find<QWidget>(key), nullptr) << key;
  }
  auto* title = find<QLabel>("lumo-app-bar-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "설정");
  // The cards are no wider than 640.
  EXPECT_LE(find<QWidget>("settings-scroll")->width(), 640);
  // The lower bound guards against a column that shrinks to its content: in the 960 pixel window
  // it has to take between 600 and 640.
  EXPECT_GE(find<QWidget>("settings-scroll")->width(), 600);
  // Cards in order, top to bottom.
  int last = -1;
  for (const char* key : {"video-quality-desktop", "audio-quality-auto", "clipboard-sync-toggle", "pair-approve",
                          "link-guide", "app-version", "account-deletion"}) {
    // Mapped to window coordinates, because y() alone is relative to the parent and these widgets
    // may have different parents.
    const int y = find<QWidget>(key)->mapTo(window.get(), QPoint(0, 0)).y();
    // Strictly greater, so two cards at the same height fail. Starting from -1 lets the first one
    // sit at y 0.
    EXPECT_GT(y, last) << key;
    last = y;
  }
}

// One row of the table: the button to tap and what must follow. For video the text in the file and
// the one sent to the engine are the same, so stored serves both checks.
struct VideoChoice {
  const char* segment;
  VideoQualityMode mode;
  const char* stored;
  const char* description;
};

TEST_F(Settings, AVideoQualityChoiceUpdatesTheNotifierTheFileAndTheEngine) {
  // Comes before the first tap, since a call to the engine is expected from that tap on.
  installStreamPreferencesSync();
  open();
  // No row repeats the mode before it, so a stale value from the previous pass can't satisfy the
  // checks. The last row, autoQuality, is also the starting point for the change made from outside
  // at the end.
  const std::vector<VideoChoice> cases = {
      {"video-quality-dataSaver", VideoQualityMode::dataSaver, "data_saver",
       "720p~1080p · 30fps · 최대 2Mbps · 약 0.2~0.9 GB/시간"},
      {"video-quality-highQuality", VideoQualityMode::highQuality, "high_quality",
       "네이티브 해상도 · 60fps · 최대 20Mbps · 약 2.5~9.0 GB/시간"},
      {"video-quality-autoSpeed", VideoQualityMode::autoSpeed, "auto_speed",
       "저지연·부드러운 반응 우선, 혼잡 시 빠른 화질 조절 · 약 0.5~2.5 GB/시간"},
      {"video-quality-autoQuality", VideoQualityMode::autoQuality, "auto_quality",
       "글자 선명도·네이티브 해상도 유지 우선 · 약 1.0~4.5 GB/시간"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    tap(c.segment);
    EXPECT_EQ(wifiVideoQualityMode().value(), c.mode);
    EXPECT_EQ(fileContent(settingsDir() / "video_quality_wifi"), std::optional<std::string>(c.stored));
    // Guards back(), which is undefined on an empty list. The next line compares just the latest
    // call, so earlier sends do no harm. Its audio part stays "auto" because this test never
    // touches the audio setting.
    ASSERT_FALSE(fake->calls.sendStreamPreferences.empty());
    EXPECT_EQ(fake->calls.sendStreamPreferences.back(), (engine::SendStreamPreferencesArgs{c.stored, "auto"}));
    EXPECT_EQ(find<QLabel>("video-quality-description")->text(), QString::fromUtf8(c.description));
    EXPECT_TRUE(find(c.segment)->isChecked());
  }
  // Labels in selector order.
  std::vector<QString> labels;
  for (const char* key : {"video-quality-dataSaver", "video-quality-autoSpeed", "video-quality-autoQuality",
                          "video-quality-highQuality"})
    labels.push_back(find(key)->text());
  EXPECT_EQ(labels, (std::vector<QString>{"데이터 절약", "자동(속도)", "자동(품질)", "고화질"}));
  // A change made elsewhere shows at once.
  wifiVideoQualityMode().set(VideoQualityMode::dataSaver);
  // There is no settle() after the set() above, so the buttons must follow within that call.
  // autoQuality, chosen last in the loop, has to give way to dataSaver.
  EXPECT_TRUE(find("video-quality-dataSaver")->isChecked());
  EXPECT_FALSE(find("video-quality-autoQuality")->isChecked());
}

// Unlike video, the file and the engine may spell a mode differently: dataSaver is stored as
// "dataSaver" but sent as "data_saver". Hence two fields.
struct AudioChoice {
  const char* segment;
  AudioQualityMode mode;
  const char* file;
  const char* engine;
  const char* label;
  const char* description;
};

TEST_F(Settings, AnAudioQualityChoiceUpdatesTheNotifierTheFileAndTheEngine) {
  std::filesystem::create_directories(settingsDir());
  installStreamPreferencesSync();
  open();
  // Read before any tap, this pins automatic as the mode in force when nothing has been chosen.
  EXPECT_EQ(find<QLabel>("audio-quality-description")->text(),
            "Direct 연결 시 무손실 PCM, Relay 연결 시 초경량 고효율 자동 전환");
  // automatic comes last because it is the starting mode; as the first row its tap would change
  // nothing.
  const std::vector<AudioChoice> cases = {
      {"audio-quality-lossless", AudioQualityMode::lossless, "lossless", "lossless", "고음질 무손실",
       "항상 48kHz Stereo 무손실 PCM 전송"},
      {"audio-quality-dataSaver", AudioQualityMode::dataSaver, "dataSaver", "data_saver", "데이터 절약",
       "항상 초경량 고효율 압축 전송 (방화벽·저대역폭 최적화)"},
      {"audio-quality-auto", AudioQualityMode::automatic, "auto", "auto", "자동 (권장)",
       "Direct 연결 시 무손실 PCM, Relay 연결 시 초경량 고효율 자동 전환"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(find(c.segment)->text(), QString::fromUtf8(c.label));
    tap(c.segment);
    EXPECT_EQ(audioQualityMode().value(), c.mode);
    EXPECT_EQ(fileContent(settingsDir() / "audio_quality_mode"), std::optional<std::string>(c.file));
    ASSERT_FALSE(fake->calls.sendStreamPreferences.empty());
    // Just the audio half of the call is compared; the video half belongs to the test above.
    EXPECT_EQ(fake->calls.sendStreamPreferences.back().audioMode, c.engine);
    EXPECT_EQ(find<QLabel>("audio-quality-description")->text(), QString::fromUtf8(c.description));
  }
}

TEST_F(Settings, ClipboardSwitchFollowsAndSetsTheSetting) {
  open();
  auto* toggle = find("clipboard-sync-toggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(toggle->isChecked());
  tap("clipboard-sync-toggle");
  EXPECT_FALSE(clipboardSyncEnabled().value());
  // The file's presence stands for "off" and its content is not looked at. Turning sync back on
  // must remove it, as the last check of this test requires.
  EXPECT_TRUE(std::filesystem::exists(settingsDir() / "clipboard_sync_off"));
  clipboardSyncEnabled().set(true);
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_FALSE(std::filesystem::exists(settingsDir() / "clipboard_sync_off"));
}

// ---- approving another device ------------------------------------------------

TEST_F(Settings, AnEmptyCodeIsSentUnchangedAndItsErrorShownUnderTheField) {
  // Stands in for the engine turning the code down. The page has to show this text as it is, not a
  // message of its own.
  fake->handlers.pairApprove = [](const engine::PairApproveArgs&) {
    return FakeEngineApi::fails<std::string>(EngineError::engine_text("invalid pairing code"));
  };
  open();
  tap("pair-approve");
  auto* field = find<QLineEdit>("pair-approve-code");
  ASSERT_NE(field, nullptr);
  // Asks the window which child would have the focus, which works even if the window itself is not
  // active.
  EXPECT_EQ(window->focusWidget(), field);
  EXPECT_EQ(field->placeholderText(), "코드 (예: ABCD-EFGH)");
  // Submits with the Return key; the second attempt below uses the button, so both ways are
  // covered.
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  ASSERT_EQ(fake->calls.pairApprove.size(), 1u);
  // The empty string reaches the engine, so the page makes no check of its own before sending.
  EXPECT_EQ(fake->calls.pairApprove[0], (engine::PairApproveArgs{"", kUrl}));
  auto* error = find<QLabel>("pair-approve-error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "invalid pairing code");
  // The dialog stays for another try, typed text sent as typed.
  field->setText(QStringLiteral(" abcd-efgh "));
  tap("pair-approve-submit");
  ASSERT_EQ(fake->calls.pairApprove.size(), 2u);
  // Neither the spaces at both ends nor the lower case are changed on the way: all 11 characters
  // arrive.
  EXPECT_EQ(fake->calls.pairApprove[1].code, " abcd-efgh ");
  // An error belongs under the field, so no snack bar may appear for it.
  EXPECT_TRUE(snack().isEmpty());
}

TEST_F(Settings, WhileAnApprovalRunsNeitherButtonNorSubmitSendsAgain) {
  toolkit::Promise<EngineResult<std::string>> answer;
  // The future stays open until answer.complete(), which keeps the approval running for as long as
  // the test needs. The handler refers to a local variable, so it must not be called after the
  // test body ends.
  fake->handlers.pairApprove = [&answer](const engine::PairApproveArgs&) { return answer.future(); };
  open();
  tap("pair-approve");
  auto* field = find<QLineEdit>("pair-approve-code");
  field->setText(QStringLiteral("ABCD-EFGH"));
  tap("pair-approve-submit");
  ASSERT_EQ(fake->calls.pairApprove.size(), 1u);
  auto* approve = find<QPushButton>("pair-approve-submit");
  EXPECT_FALSE(approve->isEnabled());
  // The key goes straight to the field and doesn't pass through the disabled button, so this path
  // needs a check of its own.
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(fake->calls.pairApprove.size(), 1u);

  answer.complete(EngineResult<std::string>(std::string("Studio iMac")));
  settle();
  EXPECT_EQ(find<QWidget>("pair-approve-dialog"), nullptr);
  // Counts overlays whatever their name, so something left over the window is noticed even if
  // find() for the dialog comes back empty.
  EXPECT_EQ(toolkit::open_overlay_count(window.get()), 0);
  EXPECT_EQ(snack(), "Studio iMac 로그인을 승인했습니다");
}

TEST_F(Settings, CancelClosesTheApprovalDialog) {
  open();
  tap("pair-approve");
  ASSERT_NE(find<QWidget>("pair-approve-dialog"), nullptr);
  tap("pair-approve-cancel");
  EXPECT_EQ(find<QWidget>("pair-approve-dialog"), nullptr);
  EXPECT_TRUE(fake->calls.pairApprove.empty());
}

// ---- about -------------------------------------------------------------------

TEST_F(Settings, LinksOpenThroughTheShellAndTheVersionShows) {
  open();
  auto* version = find<QLabel>("app-version-text");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->text(), "1.4.0 (88)");
  // Drops the version request made by open(), so that the count of three below covers the links
  // alone.
  appInfoCalls.clear();
  for (const char* key : {"link-guide", "link-privacy", "link-terms"}) tap(key);
  ASSERT_EQ(appInfoCalls.size(), 3u);
  std::vector<std::string> urls;
  for (const auto& call : appInfoCalls) {
    EXPECT_EQ(call.method, "openUrl");
    urls.push_back(*call.arguments.find("url")->as_text());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://lumaphore.net/guide", "https://lumaphore.net/privacy",
                                            "https://lumaphore.net/terms"}));

  tap("link-licenses");
  ASSERT_EQ(stack->top()->objectName(), "license-page");
  auto* shown = stack->top()->findChild<QLabel*>("license-version");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), "1.4.0 (88)");
}

TEST_F(Settings, WithoutTheShellHandlerLinksDoNothingAndTheVersionIsADash) {
  // An empty handler takes away the one from SetUp(), leaving the channel without anybody to
  // answer.
  appInfo.set_handler({});
  open();
  EXPECT_EQ(find<QLabel>("app-version-text")->text(), "—");
  tap("link-guide");
  // A link that can't be opened must fail quietly, without a console line.
  EXPECT_TRUE(console.empty());
  tap("link-licenses");
  ASSERT_EQ(stack->top()->objectName(), "license-page");
  // With no version known the licence page leaves the label out, whereas the settings page shows a
  // dash.
  EXPECT_EQ(stack->top()->findChild<QLabel*>("license-version"), nullptr);
}

TEST_F(Settings, TheVersionShowsADashUntilTheAnswerComes) {
  std::optional<toolkit::MethodResult> held;
  // Copies the result object out of the handler, so the request stays unanswered until the test
  // calls success() on it.
  appInfo.set_handler([&held](const toolkit::MethodCall&, toolkit::MethodResult result) { held.emplace(result); });
  open();
  EXPECT_EQ(find<QLabel>("app-version-text")->text(), "—");
  ASSERT_TRUE(held);
  held->success(toolkit::Value("2.0.0 (1)"));
  settle();
  EXPECT_EQ(find<QLabel>("app-version-text")->text(), "2.0.0 (1)");
}

// ---- account deletion -------------------------------------------------------

struct Deletion {
  const char* name;
  bool confirm;
  std::optional<std::string> failure;  // the engine's error, none: deleted
};

TEST_F(Settings, AccountDeletion) {
  const std::vector<Deletion> cases = {
      {"cancelled", false, std::nullopt},
      {"deleted", true, std::nullopt},
      {"failed", true, std::string("coordinator unreachable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so calls, snack bar and stack are cleared first. The cancelled
    // case, for one, leaves the settings page at depth 2.
    fake->calls = {};
    bars->hide();
    stack->pop_to_first();
    settle();
    desktopSessionActive().set(true);
    mobileSessionActive().set(true);
    providers.get(sessionConnectedProvider).set(true);
    providers.get(sessionConnectProvider).set(engine::ConnectDto{});
    fake->handlers.isLoggedIn = [](const engine::IsLoggedInArgs&) { return EngineResult<bool>(true); };
    // Loads the login state as true, and the check below confirms it before the engine's answer is
    // switched to false. The provider keeps true until it is asked to load again, so a false at
    // the end shows that the deletion refreshed it.
    providers.get(authLoggedInProvider).invalidate();
    ASSERT_TRUE(providers.get(authLoggedInProvider).state().data.value());
    fake->handlers.isLoggedIn = [](const engine::IsLoggedInArgs&) { return EngineResult<bool>(false); };
    const auto failure = c.failure;
    fake->handlers.deleteAccount = [failure](const engine::DeleteAccountArgs&) {
      return failure ? FakeEngineApi::fails<void>(EngineError::engine_text(*failure)) : FakeEngineApi::ready();
    };
    open();
    tap("account-deletion");
    auto* dialog = find<QWidget>("account-deletion-dialog");
    ASSERT_NE(dialog, nullptr);
    tap(c.confirm ? "account-deletion-confirm" : "account-deletion-cancel");
    EXPECT_EQ(find<QWidget>("account-deletion-dialog"), nullptr);

    // True for the middle row alone: "cancelled" has confirm false, and "failed" has a failure.
    // The checks that follow turn on this value, so a failed deletion must leave sessions, login
    // and page just as a cancelled one does.
    const bool deleted = c.confirm && !c.failure;
    ASSERT_EQ(fake->calls.deleteAccount.size(), c.confirm ? 1u : 0u);
    if (c.confirm) {
      EXPECT_EQ(fake->calls.deleteAccount[0],
                (engine::DeleteAccountArgs{std::nullopt, std::nullopt, std::nullopt, kUrl}));
    }
    // The input session is stopped after a successful deletion only; a failure must not cut a
    // running session.
    EXPECT_EQ(fake->calls.stopInputSession.size(), deleted ? 1u : 0u);
    EXPECT_EQ(desktopSessionActive().value(), !deleted);
    EXPECT_EQ(mobileSessionActive().value(), !deleted);
    EXPECT_EQ(providers.get(sessionConnectedProvider).value(), !deleted);
    EXPECT_EQ(providers.get(sessionConnectProvider).value().has_value(), !deleted);
    EXPECT_EQ(providers.get(authLoggedInProvider).state().data.value(), !deleted);
    EXPECT_EQ(stack->depth(), deleted ? 1 : 2);
    if (deleted) {
      EXPECT_EQ(snack(), "계정을 삭제했습니다.");
      // Checks both sides of the four second limit: still shown at 3999 ms, gone at 4000 ms.
      scheduler.advance(3999ms);
      EXPECT_EQ(snack(), "계정을 삭제했습니다.");
      scheduler.advance(1ms);
      EXPECT_TRUE(snack().isEmpty());
    } else if (c.failure) {
      EXPECT_EQ(snack(), QStringLiteral("계정 삭제 실패: ") + QString::fromStdString(*c.failure));
    } else {
      EXPECT_TRUE(snack().isEmpty());
    }
  }
}

TEST_F(Settings, WhileTheDeletionRunsTheTileDoesNothing) {
  toolkit::Promise<EngineResult<void>> answer;
  fake->handlers.deleteAccount = [&answer](const engine::DeleteAccountArgs&) { return answer.future(); };
  // The deletion must still finish as a success, with the page closed and the usual message shown,
  // although stopping the session fails.
  fake->handlers.stopInputSession = [] {
    return FakeEngineApi::fails<void>(EngineError::engine_text("no session"));  // ignored
  };
  open();
  tap("account-deletion");
  tap("account-deletion-confirm");
  ASSERT_EQ(fake->calls.deleteAccount.size(), 1u);
  EXPECT_NE(find<QWidget>("account-deletion-progress"), nullptr);
  // tap() also requires the tile to be visible still while the progress is shown. The missing
  // dialog proves the tap had no effect.
  tap("account-deletion");
  EXPECT_EQ(find<QWidget>("account-deletion-dialog"), nullptr);
  answer.complete(EngineResult<void>());
  settle();
  EXPECT_EQ(stack->depth(), 1);
  EXPECT_FALSE(desktopSessionActive().value());
  EXPECT_EQ(snack(), "계정을 삭제했습니다.");
}

TEST_F(Settings, BackReturnsToThePreviousPage) {
  open();
  tap("settings-back");
  EXPECT_EQ(stack->depth(), 1);
}

}  // namespace
}  // namespace lumaphore::app
