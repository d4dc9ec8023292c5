/*
 * Builds the sign-in screen and runs its three sign-in flows. A button press that finds the screen
 * idle starts signIn(), which waits for the chosen flow, registers this computer, invalidates the
 * login providers and calls the signed-in callback. busy_ links the buttons to the running
 * coroutine. The coroutine can outlive the widget, so it works from local copies and checks a
 * QPointer before touching members after a wait.
 */
#include "lumaphore/app/features/auth/login_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/engine/api/identity.hpp"
#include "lumaphore/app/features/auth/mac_sign_in.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/ui/layout.hpp"
#include "lumaphore/ui/mark.hpp"
#include "lumaphore/ui/theme.hpp"
#include "../common/icons.hpp"

namespace lumaphore::app {


std::string thisHostName() { return QSysInfo::machineHostName().toStdString(); }

LoginScreen::LoginScreen(AuthEnv env, std::function<void()> onSignedIn, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), onSignedIn_(std::move(onSignedIn)) {
  setObjectName(QStringLiteral("login-screen"));
  const auto& colors = ui::lumaphoreTheme().colors;

  auto* mark = new ui::LumaphoreMark(110, false);
  auto* markRow = new QWidget;
  {
    auto* row = new QHBoxLayout(markRow);
    row->setContentsMargins(0, 0, 0, 8);
    row->addWidget(mark, 0, Qt::AlignHCenter);
  }
  auto* heading = new ui::LumoHeading(QStringLiteral("Lumaphore"),
                                      QStringLiteral("한 번 로그인하면 내 컴퓨터가 기기 목록에 나타나고\n"
                                                     "어디서든 화면을 보고 조작할 수 있습니다."));

  // The Apple button keeps its white look while busy; its press is ignored then.
  apple_ = new QPushButton(QStringLiteral("Apple로 로그인"));
  apple_->setObjectName(QStringLiteral("apple-sign-in"));
  apple_->setMinimumHeight(48);
  apple_->setStyleSheet(QStringLiteral(
      "QPushButton#apple-sign-in { background: #FFFFFF; color: #000000; border: none; border-radius: 8px; "
      "padding: 12px 20px; font-weight: 600; }"
      "QPushButton#apple-sign-in:pressed { background: #E6E6E6; }"));
  connect(apple_, &QPushButton::clicked, this, [this] {
    // signIn() does not test busy_ itself, so its callers must do it.
    if (!busy_) (void)signIn(Flow::apple);
  });

  const auto outlined = [this](const QIcon& icon, const QString& text, const char* key, Flow flow) {
    auto* button = new QPushButton(icon, text);
    button->setObjectName(QString::fromLatin1(key));
    button->setProperty("lumoVariant", QStringLiteral("outlined"));
    button->setIconSize(QSize(icons::kSize, icons::kSize));
    connect(button, &QPushButton::clicked, this, [this, flow] {
      if (!busy_) (void)signIn(flow);
    });
    return button;
  };
  google_ = outlined(icons::signIn(colors.onSurface), QStringLiteral("Google로 로그인"), "google-sign-in", Flow::google);
  pair_ = outlined(icons::qrCode(colors.onSurface), QStringLiteral("다른 기기에서 코드로 로그인"), "pair-sign-in",
                   Flow::pairing);

  auto* bar = new QProgressBar;
  bar->setObjectName(QStringLiteral("sign-in-progress"));
  // Minimum and maximum both 0 make Qt show a moving bar with no percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(4);
  progress_ = bar;
  progress_->hide();

  error_ = new QLabel;
  error_->setTextFormat(Qt::PlainText);  // an engine's or a web callback's text, never markup
  error_->setObjectName(QStringLiteral("sign-in-error"));
  error_->setAlignment(Qt::AlignCenter);
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colors.error.name()));
  error_->hide();

  auto* footnote = new ui::LumoFootnote(QStringLiteral("로그인 정보는 이 기기의 키체인에 안전하게 보관됩니다."));
  auto* body = new ui::LumoCenteredBody({markRow, heading, apple_, google_, pair_, progress_, error_}, footnote);
  auto* scaffold = new ui::LumoScaffold(std::nullopt, {}, body, 0);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scaffold);
}

LoginScreen::~LoginScreen() = default;

// isHidden() reports the label's own flag, so the text is found even while the screen itself is
// not shown; isVisible() would then be false.
QString LoginScreen::errorText() const { return error_->isHidden() ? QString() : error_->text(); }

// An env without a deviceName function falls back to the host name.
std::string LoginScreen::deviceName() const { return env_.deviceName ? env_.deviceName() : thisHostName(); }

void LoginScreen::setBusy(bool busy) {
  busy_ = busy;
  progress_->setVisible(busy);
  google_->setEnabled(!busy);
  pair_->setEnabled(!busy);
}

void LoginScreen::setError(const QString& text) {
  // An empty string hides the label, which is how signIn() clears an earlier error.
  error_->setText(text);
  error_->setVisible(!text.isEmpty());
}

toolkit::Task<void> LoginScreen::signIn(Flow flow) {
  QPointer<LoginScreen> self(this);
  setBusy(true);
  setError(QString());
  // Copied because env_ dies with the screen, while the providers are still used after both waits.
  const AuthEnv env = env_;
  const std::string url = env.providers->get(coordinatorUrlProvider).value();
  const std::string name = deviceName();

  toolkit::Future<SignInOutcome> pending;
  switch (flow) {
    case Flow::apple:
      pending = signInWithAppleInBrowser(env.messenger, url);
      break;
    case Flow::google:
      pending = signInWithGoogleInBrowser(env.messenger, url);
      break;
    case Flow::pairing:
      pending = signInWithPairingCode(this, env.scheduler, url, name);
      break;
  }
  const SignInOutcome outcome = co_await pending;
  std::optional<std::string> failure;
  // Three outcomes: an error is shown, true goes on to registration, and false, as after a closed
  // web window, only returns the screen to idle.
  if (!outcome.ok()) {
    failure = outcome.error();
  } else if (outcome.value()) {
    // The account is signed in: register this computer even if the screen
    // went away meanwhile, so the account's device list knows it.
    auto registering = engine::api::registerThisDevice({.deviceName = name, .coordinatorUrl = url});
    const auto registered = co_await registering;
    if (!registered.ok()) {
      // A failed registration skips the provider refresh and the callback, and its text goes to
      // the error label.
      failure = engine::to_string(registered.error());
    } else {
      // The providers are invalidated whether or not the screen still exists; only the callback
      // needs it.
      env.providers->get(authLoggedInProvider).invalidate();
      env.providers->get(authEmailProvider).invalidate();
      if (self && self->onSignedIn_) {
        // Called through a copy, because the callback may delete this screen and with it the
        // member function object.
        auto onSignedIn = self->onSignedIn_;
        onSignedIn();
      }
    }
  }
  // From here on members are used, so a screen deleted during a wait or by the callback must end
  // the coroutine.
  if (!self) co_return;
  if (failure) setError(QStringLiteral("로그인 실패: ") + QString::fromStdString(*failure));
  setBusy(false);
}

}  // namespace lumaphore::app
