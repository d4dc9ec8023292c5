// The sign-in screen and its three flows under the offscreen platform, on
// fake time, with the fake engine API and a scripted web sign-in channel.

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "../viewer/viewer_test_support.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/features/auth/login_screen.hpp"
#include "lumaphore/app/features/auth/mac_sign_in.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/overlay.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;
using engine::EngineError;
using engine::EngineResult;
using engine::FakeEngineApi;
using engine::PairTicketDto;
using engine::WebSignInDto;

// Drives the sign-in screen through its web and pairing flows and checks what the user sees and
// what the engine was asked. A press runs the flow: the fake engine hands out a start address or a
// pairing ticket, the scripted channel plays the web window, and a successful login leads to
// device registration and the signed-in callback. Time moves when a test advances the scheduler,
// so polling can be checked to the millisecond. Tests change an outcome by replacing a handler
// before the step that uses it.
constexpr const char* kUrl = "https://coordinator.test";

// Sets up a screen on which both web flows succeed, so that a test needs to replace just the part
// it is about.
class SignIn : public testing::ViewerTest {
 protected:
  void SetUp() override {
    // Has to come first, since the lines below already use the fake engine it provides.
    ViewerTest::SetUp();
    providers.get(coordinatorUrlProvider).set(kUrl);
    fake->handlers.webSignInStart = [](const engine::WebSignInStartArgs&) {
      return EngineResult<WebSignInDto>(WebSignInDto{"https://apple.test/authorize", "apple-verifier", "lumaphore-client"});
    };
    fake->handlers.googleWebSignInStart = [](const engine::GoogleWebSignInStartArgs&) {
      return EngineResult<WebSignInDto>(WebSignInDto{"https://google.test/authorize", "google-verifier", "lumaphore-client"});
    };
    fake->handlers.loginWithAppleWeb = [](const engine::LoginWithAppleWebArgs&) { return FakeEngineApi::ready(true); };
    fake->handlers.loginWithGoogleWeb = [](const engine::LoginWithGoogleWebArgs&) { return FakeEngineApi::ready(true); };
    fake->handlers.registerThisDevice = [](const engine::RegisterThisDeviceArgs&) {
      return FakeEngineApi::ready(std::string("device-1"));
    };
    fake->handlers.pairStart = [this](const engine::PairStartArgs&) {
      // The running number goes into both the id and the code, so a test can tell which ticket is
      // in use: the first is "pair-1" with "ABCD-EFG1", the second "pair-2" with "ABCD-EFG2".
      ++tickets;
      return FakeEngineApi::ready(PairTicketDto{"pair-" + std::to_string(tickets), "ABCD-EFG" + std::to_string(tickets), 300});
    };
    // Looks up webAuthAnswer at the time of the call, so a test can assign a new answer after the
    // set-up. The call is recorded first, whatever the answer does.
    webAuth.set_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
      authCalls.push_back(call);
      webAuthAnswer(result);
    });
    window = std::make_unique<QWidget>();
    window->resize(960, 640);
    // Lets show() mark the widgets as visible, which the visibility checks rely on, without
    // putting a window on a screen.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    screen = new LoginScreen(AuthEnv{&scheduler, &providers, &messenger, [] { return std::string("studio-mac"); }},
                             [this] { ++signedIn; });
    // Adding the screen to the layout makes the window its parent, so the window deletes it and
    // the plain pointer must not be.
    layout->addWidget(screen);
    window->show();
  }
  void TearDown() override {
    // The screen holds pointers to the scheduler, the providers and the messenger, so it goes
    // before the base class takes its part down.
    window.reset();
    ViewerTest::TearDown();
  }

  // Finds a button by its object name and gives null if there is none; callers that use the result
  // directly rely on the button being there.
  QPushButton* button(const char* key) const { return window->findChild<QPushButton*>(QString::fromLatin1(key)); }
  // Clicks and then settles, so a flow whose answers are all ready has run to its end on return. A
  // missing button leaves this helper but not the test.
  void press(const char* key) {
    ASSERT_NE(button(key), nullptr) << key;
    button(key)->click();
    settle();
  }
  // Runs the queued continuations, then carries out deleteLater requests, which would otherwise
  // wait because no event loop runs here. The order matters: a continuation may be what closes a
  // dialog.
  void settle() {
    scheduler.run_microtasks();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The open pairing dialog, or null.
  PairCodeDialog* dialog() const {
    // Searches by name and skips hidden ones, so a dialog that is closed but not yet deleted
    // doesn't count as open.
    for (auto* w : window->findChildren<QWidget*>("pair-code-dialog"))
      if (w->isVisibleTo(window.get())) return dynamic_cast<PairCodeDialog*>(w);
    return nullptr;
  }
  QPushButton* dialogButton(const char* key) const {
    auto* d = dialog();
    return d ? d->findChild<QPushButton*>(QString::fromLatin1(key)) : nullptr;
  }
  bool buttonsEnabled() const {
    return button("google-sign-in")->isEnabled() && button("pair-sign-in")->isEnabled() &&
           button("apple-sign-in")->isEnabled();
  }

  // Members are destroyed in reverse order. The messenger must stay above the channel that is
  // built on it, and both above the window whose screen uses them.
  toolkit::ProviderContainer providers;
  toolkit::Messenger messenger{scheduler};
  toolkit::MethodChannel webAuth{messenger, kWebAuthChannel};
  std::function<void(toolkit::MethodResult)> webAuthAnswer = [](toolkit::MethodResult r) {
    r.success(toolkit::Value("lumaphore-client://auth/callback?code=abc"));
  };
  std::vector<toolkit::MethodCall> authCalls;
  std::unique_ptr<QWidget> window;
  LoginScreen* screen = nullptr;
  int signedIn = 0;
  int tickets = 0;
};

TEST_F(SignIn, ShowsTheBrandTheThreeWaysInAndTheFootnote) {
  auto* apple = button("apple-sign-in");
  ASSERT_NE(apple, nullptr);
  EXPECT_EQ(apple->text(), "Apple로 로그인");
  EXPECT_EQ(button("google-sign-in")->text(), "Google로 로그인");
  EXPECT_EQ(button("pair-sign-in")->text(), "다른 기기에서 코드로 로그인");
  auto* title = window->findChild<QLabel*>("lumo-heading-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Lumaphore");
  auto* subtitle = window->findChild<QLabel*>("lumo-heading-subtitle");
  ASSERT_NE(subtitle, nullptr);
  // Looks for a part of the text, since the label holds markup such as the line break and may wrap
  // the sentence in more.
  EXPECT_TRUE(subtitle->text().contains(
      "한 번 로그인하면 내 컴퓨터가 기기 목록에 나타나고<br>어디서든 화면을 보고 조작할 수 있습니다."));
  bool footnote = false;
  for (auto* label : window->findChildren<QLabel*>())
    footnote |= label->text().contains("로그인 정보는 이 기기의 키체인에 안전하게 보관됩니다.");
  EXPECT_TRUE(footnote);
  EXPECT_TRUE(screen->errorText().isEmpty());
  EXPECT_FALSE(screen->busy());
  // The Apple button is drawn white.
  const QImage picture = window->grab().toImage();
  // A point 6 pixels in from the left edge at half height, translated from the button's
  // coordinates to the window's.
  const QPoint centre = apple->mapTo(window.get(), QPoint(6, apple->height() / 2));
  // The image is in device pixels while the point is in logical ones: with a ratio of 2, a point
  // (20, 3) is read at (40, 6).
  EXPECT_EQ(picture.pixelColor(centre * picture.devicePixelRatio()), QColor(Qt::white));
  // The sky shows all around the column (its top is 0x1A1D45).
  const QColor sky = picture.pixelColor(QPoint(20, 3) * picture.devicePixelRatio());
  // The sample lies three pixels below the top, so the colour may already have shifted a little:
  // blue, 69 at the top, may be 63 to 75.
  EXPECT_NEAR(sky.blue(), 0x45, 6);
  EXPECT_NEAR(sky.red(), 0x1A, 6);
}

// One row follows a web flow from the button to its end. The login result separates three ends:
// absent if the flow stops at the web window, false if the engine declines without an error, and
// an error whose text is shown.
struct WebCase {
  const char* name;
  const char* key;
  std::function<void(toolkit::MethodResult)> answer;  // the web window's outcome
  std::optional<EngineResult<bool>> login;           // the engine's completion (none: not reached)
  bool registrationFails;
  const char* error;  // empty: none
  bool signedIn;
};

TEST_F(SignIn, WebSignInOutcomes) {
  const auto callback = [](toolkit::MethodResult r) { r.success(toolkit::Value("lumaphore-client://cb?code=1")); };
  // Cancelling is a success without a value and leaves no error on screen. An error without a
  // message falls back to its code, so "web_auth" itself is shown.
  const std::vector<WebCase> cases = {
      {"apple cancelled", "apple-sign-in", [](toolkit::MethodResult r) { r.success(); }, std::nullopt, false, "", false},
      {"google cancelled", "google-sign-in", [](toolkit::MethodResult r) { r.success(); }, std::nullopt, false, "",
       false},
      {"window not opened", "apple-sign-in",
       [](toolkit::MethodResult r) { r.error("web_auth", std::string("could not open the sign-in window")); },
       std::nullopt, false, "로그인 실패: could not open the sign-in window", false},
      {"session failed without text", "google-sign-in", [](toolkit::MethodResult r) { r.error("web_auth"); },
       std::nullopt, false, "로그인 실패: web_auth", false},
      {"apple signed in", "apple-sign-in", callback, EngineResult<bool>(true), false, "", true},
      {"google signed in", "google-sign-in", callback, EngineResult<bool>(true), false, "", true},
      {"engine answers false", "apple-sign-in", callback, EngineResult<bool>(false), false, "", false},
      {"engine rejects", "google-sign-in", callback,
       EngineResult<bool>(Err(EngineError::engine_text("invalid_grant"))), false, "로그인 실패: invalid_grant", false},
      {"registration fails", "apple-sign-in", callback, EngineResult<bool>(true), true,
       "로그인 실패: device limit reached", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one screen and one fake, so what the last row recorded has to go before the
    // counts below mean anything.
    fake->clear_log();
    fake->calls = {};
    authCalls.clear();
    signedIn = 0;
    webAuthAnswer = c.answer;
    // Rows that should not get as far as the login still have a handler installed; the call count
    // below is what proves it wasn't reached.
    const auto login = c.login.value_or(EngineResult<bool>(false));
    fake->handlers.loginWithAppleWeb = [login](const engine::LoginWithAppleWebArgs&) {
      return toolkit::Future<EngineResult<bool>>::ready(login);
    };
    fake->handlers.loginWithGoogleWeb = [login](const engine::LoginWithGoogleWebArgs&) {
      return toolkit::Future<EngineResult<bool>>::ready(login);
    };
    // Holding the row by reference works because the flow finishes inside press, while the row
    // still exists.
    fake->handlers.registerThisDevice = [&c](const engine::RegisterThisDeviceArgs&) {
      return c.registrationFails
                 ? FakeEngineApi::fails<std::string>(EngineError::engine_text("device limit reached"))
                 : FakeEngineApi::ready(std::string("device-1"));
    };
    press(c.key);

    const bool apple = std::string(c.key) == "apple-sign-in";
    ASSERT_EQ(authCalls.size(), 1u);
    EXPECT_EQ(authCalls[0].method, "authenticate");
    const auto* url = authCalls[0].arguments.find("url");
    const auto* scheme = authCalls[0].arguments.find("callbackScheme");
    // Both lookups give pointers, so this must pass before they are followed below.
    ASSERT_TRUE(url && scheme);
    EXPECT_EQ(*url->as_text(), apple ? "https://apple.test/authorize" : "https://google.test/authorize");
    EXPECT_EQ(*scheme->as_text(), "lumaphore-client");
    if (apple) {
      ASSERT_EQ(fake->calls.webSignInStart.size(), 1u);
      EXPECT_EQ(fake->calls.webSignInStart[0].coordinatorUrl, std::optional<std::string>(kUrl));
    } else {
      ASSERT_EQ(fake->calls.googleWebSignInStart.size(), 1u);
      EXPECT_EQ(fake->calls.googleWebSignInStart[0].redirectUri, std::nullopt);
      EXPECT_EQ(fake->calls.googleWebSignInStart[0].coordinatorUrl, std::optional<std::string>(kUrl));
    }
    const std::size_t logins = apple ? fake->calls.loginWithAppleWeb.size() : fake->calls.loginWithGoogleWeb.size();
    // One login if the web window returned an address, none if it was cancelled or failed.
    EXPECT_EQ(logins, c.login ? 1u : 0u);
    if (c.login && apple) {
      // Ties the two halves of the flow together: the address from the web window must travel with
      // the verifier that the start call handed out for the same provider.
      EXPECT_EQ(fake->calls.loginWithAppleWeb[0],
                (engine::LoginWithAppleWebArgs{"lumaphore-client://cb?code=1", "apple-verifier", kUrl}));
    } else if (c.login) {
      EXPECT_EQ(fake->calls.loginWithGoogleWeb[0],
                (engine::LoginWithGoogleWebArgs{"lumaphore-client://cb?code=1", "google-verifier", kUrl}));
    }
    // Registration follows a login that is both error-free and true. A plain false registers
    // nothing and shows no error.
    const bool registered = c.login && c.login->ok() && c.login->value();
    ASSERT_EQ(fake->calls.registerThisDevice.size(), registered ? 1u : 0u);
    if (registered) {
      EXPECT_EQ(fake->calls.registerThisDevice[0], (engine::RegisterThisDeviceArgs{"studio-mac", kUrl}));
    }
    EXPECT_EQ(signedIn, c.signedIn ? 1 : 0);
    // Also catches an error left over from the row before, as several rows expect an empty text
    // right after a failing one.
    EXPECT_EQ(screen->errorText(), QString::fromUtf8(c.error));
    EXPECT_FALSE(screen->busy());
    EXPECT_TRUE(buttonsEnabled());
    EXPECT_FALSE(window->findChild<QProgressBar*>("sign-in-progress")->isVisibleTo(window.get()));
  }
}

TEST_F(SignIn, SignedInRefreshesTheAccountProviders) {
  fake->handlers.isLoggedIn = [](const engine::IsLoggedInArgs&) { return EngineResult<bool>(false); };
  // Reading the providers while signed out caches their values, so the later true can come just
  // from a refresh.
  ASSERT_FALSE(providers.get(authLoggedInProvider).state().data.value());
  (void)providers.get(authEmailProvider);
  fake->handlers.isLoggedIn = [](const engine::IsLoggedInArgs&) { return EngineResult<bool>(true); };
  // Drops the reads made above, so the log holds what the press alone causes.
  fake->clear_log();
  press("apple-sign-in");
  // The order is part of the check: the account is read again after the device is registered, not
  // straight after the login.
  EXPECT_EQ(fake->log(), (std::vector<std::string>{"webSignInStart", "loginWithAppleWeb", "registerThisDevice",
                                                   "isLoggedIn", "storedEmail"}));
  EXPECT_TRUE(providers.get(authLoggedInProvider).state().data.value());
  EXPECT_EQ(signedIn, 1);
}

TEST_F(SignIn, BusyWhileAFlowRunsAndANewPressClearsTheError) {
  webAuthAnswer = [](toolkit::MethodResult r) { r.error("web_auth", std::string("boom")); };
  // Leaves an error on the screen for the next press to clear.
  press("google-sign-in");
  EXPECT_EQ(screen->errorText(), "로그인 실패: boom");

  std::optional<toolkit::MethodResult> held;
  // Keeps the reply instead of answering, which holds the flow open at the web window while the
  // busy state is inspected.
  webAuthAnswer = [&held](toolkit::MethodResult r) { held.emplace(r); };
  press("apple-sign-in");
  ASSERT_TRUE(held);
  EXPECT_TRUE(screen->busy());
  EXPECT_TRUE(screen->errorText().isEmpty());
  EXPECT_TRUE(window->findChild<QProgressBar*>("sign-in-progress")->isVisibleTo(window.get()));
  EXPECT_FALSE(button("google-sign-in")->isEnabled());
  EXPECT_FALSE(button("pair-sign-in")->isEnabled());
  // The Apple button stays as it is but does nothing.
  EXPECT_TRUE(button("apple-sign-in")->isEnabled());
  press("apple-sign-in");
  // Still one start call after two presses, so the second was ignored although the button looks
  // enabled.
  EXPECT_EQ(fake->calls.webSignInStart.size(), 1u);

  // An answer without a value is a cancelled window: the flow ends, and no error appears.
  held->success();
  settle();
  EXPECT_FALSE(screen->busy());
  EXPECT_TRUE(buttonsEnabled());
  EXPECT_TRUE(screen->errorText().isEmpty());
}

TEST_F(SignIn, WithoutTheShellChannelTheSignInFails) {
  // An empty handler leaves the channel with nobody to answer, as on a platform whose shell
  // doesn't offer it.
  webAuth.set_handler({});
  press("apple-sign-in");
  EXPECT_EQ(screen->errorText(),
            "로그인 실패: No implementation found for method authenticate on channel lumaphore/web_auth");
  EXPECT_TRUE(buttonsEnabled());
}

TEST_F(SignIn, StartRejectedByTheEngine) {
  fake->handlers.webSignInStart = [](const engine::WebSignInStartArgs&) {
    return EngineResult<WebSignInDto>(Err(EngineError::engine_text("coordinator unreachable")));
  };
  press("apple-sign-in");
  // The start call comes before the web window, so its failure must keep the window from being
  // asked for.
  EXPECT_TRUE(authCalls.empty());
  EXPECT_EQ(screen->errorText(), "로그인 실패: coordinator unreachable");
}

// Texts from outside (a web callback's error, the engine's error body) are
// shown as they are: markup in them is text, not formatting or links.
TEST_F(SignIn, ErrorTextsFromOutsideAreShownAsPlainText) {
  const std::string injected = "<a href=\"https://evil.example\">click</a><img src=\"x\">";
  // A label shows its text literally if it is set to plain text, or if it is on automatic and Qt's
  // own test finds no markup in it. The second case suits fixed texts such as the code.
  const auto plain = [](const QLabel* l) {
    return l->textFormat() == Qt::PlainText || (l->textFormat() == Qt::AutoText && !Qt::mightBeRichText(l->text()));
  };
  fake->handlers.webSignInStart = [injected](const engine::WebSignInStartArgs&) {
    return EngineResult<WebSignInDto>(Err(EngineError::engine_text(injected)));
  };
  press("apple-sign-in");
  auto* error = window->findChild<QLabel*>("sign-in-error");
  ASSERT_NE(error, nullptr);
  // Compares the whole string, so the markup has to arrive unaltered: neither stripped nor escaped
  // into other characters.
  EXPECT_EQ(error->text().toStdString(), "로그인 실패: " + injected);
  EXPECT_TRUE(plain(error));

  // The same check on the other path, where the text appears in the pairing dialog instead of on
  // the screen.
  fake->handlers.pairStart = [injected](const engine::PairStartArgs&) {
    return FakeEngineApi::fails<PairTicketDto>(EngineError::engine_text(injected));
  };
  press("pair-sign-in");
  auto* d = dialog();
  ASSERT_NE(d, nullptr);
  auto* pairError = d->findChild<QLabel*>("pair-error");
  ASSERT_NE(pairError, nullptr);
  EXPECT_EQ(pairError->text().toStdString(), "코드를 받지 못했습니다: " + injected);
  EXPECT_TRUE(plain(pairError));
  EXPECT_TRUE(plain(d->findChild<QLabel*>("pair-code")));
}

// ---- pairing code ----------------------------------------------------------

TEST_F(SignIn, PairingDialogShowsTheCodeAndApprovalSignsIn) {
  press("pair-sign-in");
  auto* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(toolkit::open_overlay_count(window.get()), 1);
  ASSERT_EQ(fake->calls.pairStart.size(), 1u);
  // The ticket is requested under this computer's name and for the configured coordinator.
  EXPECT_EQ(fake->calls.pairStart[0], (engine::PairStartArgs{"studio-mac", kUrl}));
  auto* code = d->findChild<QLabel*>("pair-code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text(), "ABCD-EFG1");
  EXPECT_TRUE(code->isVisibleTo(d));
  EXPECT_EQ(code->font().family(), "Noto Sans Mono CJK KR");  // the monospaced face installed here
  EXPECT_EQ(code->font().letterSpacing(), 4);
  EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(d->findChild<QLabel*>("pair-dialog-title")->text(), "다른 기기로 로그인");
  EXPECT_EQ(d->findChild<QLabel*>("pair-instruction")->text(),
            "이미 로그인된 iPad 또는 Mac의 Lumaphore에서\n설정 → \u201C다른 기기 로그인 승인\u201D에 아래 코드를 입력하세요.");
  // The button for a new code is kept hidden while the current code is good.
  EXPECT_FALSE(dialogButton("pair-new-code")->isVisibleTo(d));
  EXPECT_TRUE(screen->busy());

  // Not yet approved twice, then approved.
  int polls = 0;
  // Gives false, false and then true, so approval arrives with the third poll.
  fake->handlers.pairPoll = [&polls](const engine::PairPollArgs&) { return FakeEngineApi::ready(++polls >= 3); };
  // One millisecond short of the interval nothing may be sent; the next step completes the two
  // seconds and brings the first poll.
  scheduler.advance(1999ms);
  EXPECT_EQ(fake->calls.pairPoll.size(), 0u);
  scheduler.advance(1ms);
  ASSERT_EQ(fake->calls.pairPoll.size(), 1u);
  EXPECT_EQ(fake->calls.pairPoll[0], (engine::PairPollArgs{"pair-1", kUrl}));
  EXPECT_EQ(signedIn, 0);
  // Four more seconds hold two ticks, at 4 s and 6 s, which makes three polls in all.
  scheduler.advance(4s);
  settle();
  EXPECT_EQ(fake->calls.pairPoll.size(), 3u);
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(toolkit::open_overlay_count(window.get()), 0);
  // The pairing flow ends in the same registration as the web flows, with the same arguments.
  ASSERT_EQ(fake->calls.registerThisDevice.size(), 1u);
  EXPECT_EQ(fake->calls.registerThisDevice[0], (engine::RegisterThisDeviceArgs{"studio-mac", kUrl}));
  EXPECT_EQ(signedIn, 1);
  EXPECT_FALSE(screen->busy());
  // Polling stopped with the dialog.
  scheduler.advance(10s);
  // Ten seconds would have room for five more polls if the timer were still running.
  EXPECT_EQ(fake->calls.pairPoll.size(), 3u);
}

TEST_F(SignIn, ASlowPollIsNotOverlapped) {
  // Keeps one promise per poll, so the test decides when each is answered.
  std::vector<toolkit::Promise<EngineResult<bool>>> answers;
  fake->handlers.pairPoll = [&answers](const engine::PairPollArgs&) {
    answers.emplace_back();
    return answers.back().future();
  };
  press("pair-sign-in");
  scheduler.advance(2s);
  ASSERT_EQ(fake->calls.pairPoll.size(), 1u);
  scheduler.advance(5s);  // two more ticks while the first poll waits
  EXPECT_EQ(fake->calls.pairPoll.size(), 1u);
  answers[0].complete(EngineResult<bool>(false));
  settle();
  // An answer does not set off a poll by itself; the next one waits for its tick.
  EXPECT_EQ(fake->calls.pairPoll.size(), 1u);
  // The clock goes from 7 s to 8 s, which is the next multiple of the two-second interval.
  scheduler.advance(1s);  // the next tick checks again
  EXPECT_EQ(fake->calls.pairPoll.size(), 2u);
  EXPECT_NE(dialog(), nullptr);
  answers[1].complete(EngineResult<bool>(true));
  settle();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(signedIn, 1);
}

// Pairs the engine's error with the message the dialog makes of it.
struct PollFailure {
  const char* engineText;
  const char* shown;
};

TEST_F(SignIn, PollFailuresStopPollingAndNewCodeStartsOver) {
  // Both texts about expiry lead to one fixed message, while other errors are shown with their
  // reason appended.
  const std::vector<PollFailure> cases = {
      {"pairing code expired", "코드가 만료되었습니다."},
      {"expired", "코드가 만료되었습니다."},
      {"network unreachable", "확인하지 못했습니다: network unreachable"},
  };
  // The dialog is opened once for all rows. Each round ends with a new code and polling under way,
  // which is the state the next round starts from.
  press("pair-sign-in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineText);
    auto* d = dialog();
    ASSERT_NE(d, nullptr);
    // A copy that the handler captures by value, so it doesn't depend on the row.
    const std::string text = c.engineText;
    fake->handlers.pairPoll = [text](const engine::PairPollArgs&) {
      return FakeEngineApi::fails<bool>(EngineError::engine_text(text));
    };
    // The calls are not cleared between rounds, so counts are taken relative to this one: plus one
    // for the failing poll, plus two after the new code's first.
    const auto polls = fake->calls.pairPoll.size();
    scheduler.advance(2s);
    EXPECT_EQ(fake->calls.pairPoll.size(), polls + 1);
    EXPECT_EQ(d->errorText(), QString::fromUtf8(c.shown));
    EXPECT_EQ(d->findChild<QLabel*>("pair-error")->text(), QString::fromUtf8(c.shown));
    EXPECT_FALSE(d->polling());
    scheduler.advance(10s);
    // A failed poll ends the polling for this code, so the count stays put however long the dialog
    // remains open.
    EXPECT_EQ(fake->calls.pairPoll.size(), polls + 1);
    ASSERT_TRUE(dialogButton("pair-new-code")->isVisibleTo(d));

    // "새 코드": a new code, and polling with it.
    fake->handlers.pairPoll = [](const engine::PairPollArgs&) { return FakeEngineApi::ready(false); };
    const auto starts = fake->calls.pairStart.size();
    dialogButton("pair-new-code")->click();
    settle();
    EXPECT_EQ(fake->calls.pairStart.size(), starts + 1);
    EXPECT_TRUE(d->errorText().isEmpty());
    EXPECT_FALSE(dialogButton("pair-new-code")->isVisibleTo(d));
    // The ticket number has risen with the request: the dialog opened with code 1, so the first
    // round ends showing "ABCD-EFG2".
    EXPECT_EQ(d->findChild<QLabel*>("pair-code")->text(), "ABCD-EFG" + QString::number(tickets));
    scheduler.advance(2s);
    ASSERT_EQ(fake->calls.pairPoll.size(), polls + 2);
    // Polling must use the id of the new ticket, not that of the one that failed.
    EXPECT_EQ(fake->calls.pairPoll.back().pairId, "pair-" + std::to_string(tickets));
  }
  // Polling errors stay inside the dialog; the screen behind shows none.
  EXPECT_TRUE(screen->errorText().isEmpty());
  EXPECT_EQ(signedIn, 0);
}

TEST_F(SignIn, CodeRequestFailureShowsItsErrorAndDoesNotPoll) {
  fake->handlers.pairStart = [](const engine::PairStartArgs&) {
    return FakeEngineApi::fails<PairTicketDto>(EngineError::engine_text("rate limited"));
  };
  press("pair-sign-in");
  auto* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->errorText(), "코드를 받지 못했습니다: rate limited");
  EXPECT_FALSE(d->findChild<QLabel*>("pair-code")->isVisibleTo(d));
  // The spinner must go on failure too, or the dialog would seem to be still waiting.
  EXPECT_FALSE(d->findChild<QProgressBar*>("pair-progress")->isVisibleTo(d));
  EXPECT_TRUE(dialogButton("pair-new-code")->isVisibleTo(d));
  scheduler.advance(10s);
  // Without a ticket there is no id to ask about, so no timer may start.
  EXPECT_TRUE(fake->calls.pairPoll.empty());
}

TEST_F(SignIn, SpinnerWhileTheCodeIsFetched) {
  // Left open so that the dialog stays in its waiting state until the test completes it.
  toolkit::Promise<EngineResult<PairTicketDto>> ticket;
  fake->handlers.pairStart = [&ticket](const engine::PairStartArgs&) { return ticket.future(); };
  press("pair-sign-in");
  auto* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->findChild<QProgressBar*>("pair-progress")->isVisibleTo(d));
  EXPECT_FALSE(d->findChild<QLabel*>("pair-code")->isVisibleTo(d));
  // Cancelled before the code came: the late code starts nothing.
  dialogButton("pair-cancel")->click();
  settle();
  // The dialog is already gone when this arrives, so the continuation must notice that and start
  // no polling.
  ticket.complete(EngineResult<PairTicketDto>(PairTicketDto{"late", "LATE-CODE", 300}));
  settle();
  scheduler.advance(10s);
  EXPECT_TRUE(fake->calls.pairPoll.empty());
  // Beyond the missing polls, this shows that no timer was left behind in the scheduler.
  EXPECT_EQ(scheduler.pending_timers(), 0u);
}

TEST_F(SignIn, CancelEndsTheFlowWithoutAnError) {
  // Filled when the poll arrives, so the assertion below also proves that a request is under way
  // when the dialog is cancelled.
  std::optional<toolkit::Promise<EngineResult<bool>>> answer;
  fake->handlers.pairPoll = [&answer](const engine::PairPollArgs&) {
    answer.emplace();
    return answer->future();
  };
  press("pair-sign-in");
  scheduler.advance(2s);
  ASSERT_TRUE(answer);
  dialogButton("pair-cancel")->click();
  settle();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_TRUE(screen->errorText().isEmpty());
  EXPECT_FALSE(screen->busy());
  EXPECT_TRUE(buttonsEnabled());
  // Checked while the poll is still unanswered: cancelling has to stop the timer itself and not
  // wait for the reply.
  EXPECT_EQ(scheduler.pending_timers(), 0u);
  // The poll that answers after the dialog closed changes nothing.
  answer->complete(EngineResult<bool>(true));
  settle();
  // The late answer is an approval, which would have led to registration had the dialog still been
  // open.
  EXPECT_TRUE(fake->calls.registerThisDevice.empty());
  EXPECT_EQ(signedIn, 0);
}

TEST_F(SignIn, PairingRegistrationFailureKeepsTheScreen) {
  fake->handlers.pairPoll = [](const engine::PairPollArgs&) { return FakeEngineApi::ready(true); };
  fake->handlers.registerThisDevice = [](const engine::RegisterThisDeviceArgs&) {
    return FakeEngineApi::fails<std::string>(EngineError::engine_text("device limit reached"));
  };
  press("pair-sign-in");
  scheduler.advance(2s);
  settle();
  // Approval closes the dialog before the registration result counts, so the failure is shown on
  // the screen itself.
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(fake->calls.registerThisDevice.size(), 1u);
  EXPECT_EQ(screen->errorText(), "로그인 실패: device limit reached");
  EXPECT_EQ(signedIn, 0);
  EXPECT_TRUE(buttonsEnabled());
}

TEST_F(SignIn, TheDialogIsNotClosedByATapOutside) {
  press("pair-sign-in");
  auto* d = dialog();
  ASSERT_NE(d, nullptr);
  auto overlays = window->findChildren<QWidget*>("overlay-dialog");
  ASSERT_EQ(overlays.size(), 1);
  // Reads the overlay's setting instead of simulating a click on the area around the dialog.
  EXPECT_FALSE(dynamic_cast<toolkit::OverlayWidget*>(overlays[0])->options().barrier_dismissible);
}

// Calls the real function, where the other tests pass a fixed name. The result differs between
// machines, so it can just be checked for not being empty.
TEST(HostName, IsTheMachinesName) { EXPECT_FALSE(thisHostName().empty()); }

}  // namespace
}  // namespace lumaphore::app
