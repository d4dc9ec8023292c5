/*
 * Implements the browser and pairing-code sign-ins as coroutines that end in a SignInOutcome: an
 * error text, true for signed in, or false for not signed in. The browser flows share their steps:
 * the engine's start, the web window through the method channel, then completion with the callback
 * address and the code verifier. The pairing flow opens PairCodeDialog in an overlay and waits for
 * its result. The dialog fetches a ticket, then polls on a timer until approval, an error or
 * cancel. A generation number and the closed flag let it ignore late answers.
 */
#include "lumaphore/app/features/auth/mac_sign_in.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "lumaphore/app/engine/api/identity.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/ui/theme.hpp"

namespace lumaphore::app {

namespace {

SignInOutcome failure(std::string text) { return SignInOutcome(Err(std::move(text))); }

// The text of a failed channel call.
std::string methodErrorText(const toolkit::MethodError& error, const std::string& method) {
  if (error.is_not_implemented())
    return "No implementation found for method " + method + " on channel " + kWebAuthChannel;
  // The message is optional; the error code stands in when there is none.
  return error.message.value_or(error.code);
}

// Runs the web sign-in page in the shell; the callback address, nothing
// when the user closed the window, or the error's text.
toolkit::Task<Result<std::optional<std::string>, std::string>> authenticate(toolkit::Messenger* messenger,
                                                                           engine::WebSignInDto start) {
  using Answer = Result<std::optional<std::string>, std::string>;
  if (messenger == nullptr) co_return Answer(Err(std::string("web sign-in is not available")));
  toolkit::ValueMap arguments{{toolkit::Value("url"), toolkit::Value(start.authorize_url)},
                              {toolkit::Value("callbackScheme"), toolkit::Value(start.callback_scheme)}};
  auto pending = toolkit::MethodChannel(*messenger, kWebAuthChannel).invoke("authenticate", std::move(arguments));
  const toolkit::MethodResponse response = co_await pending;
  if (!response.ok()) co_return Answer(Err(methodErrorText(response.error(), "authenticate")));
  const toolkit::Value& value = response.value();
  // Null becomes a successful Result holding an empty optional, which completeWebSignIn() turns
  // into the outcome false.
  if (value.is_null()) co_return Answer(std::optional<std::string>());
  if (const auto* text = value.as_text()) co_return Answer(std::optional<std::string>(*text));
  co_return Answer(Err(std::string("the sign-in window gave an unexpected answer")));
}

}  // namespace

namespace {

using WebLogin = std::function<toolkit::Future<engine::EngineResult<bool>>(std::string callbackUrl,
                                                                           std::string codeVerifier)>;

// The common steps of both web sign-ins once the engine gave the start:
// the web window, then the engine's completion with the callback address.
toolkit::Task<SignInOutcome> completeWebSignIn(toolkit::Messenger* messenger,
                                               engine::EngineResult<engine::WebSignInDto> start, WebLogin login) {
  if (!start.ok()) co_return failure(engine::to_string(start.error()));
  const engine::WebSignInDto dto = start.value();
  auto answer = co_await authenticate(messenger, dto);
  if (!answer.ok()) co_return failure(answer.error());
  if (!answer.value()) co_return SignInOutcome(false);
  // The verifier handed out at the start goes back with the callback address, so both belong to
  // one attempt.
  auto completing = login(*answer.value(), dto.code_verifier);
  const auto done = co_await completing;
  if (!done.ok()) co_return failure(engine::to_string(done.error()));
  co_return SignInOutcome(done.value());
}

}  // namespace

toolkit::Task<SignInOutcome> signInWithAppleInBrowser(toolkit::Messenger* messenger, std::string coordinatorUrl) {
  // The lambda captures the address by value, because it runs after this function has returned its
  // task.
  return completeWebSignIn(messenger, engine::api::webSignInStart({.coordinatorUrl = coordinatorUrl}),
                           [coordinatorUrl](std::string callbackUrl, std::string codeVerifier) {
                             return engine::api::loginWithAppleWeb({.callbackUrl = std::move(callbackUrl),
                                                                    .codeVerifier = std::move(codeVerifier),
                                                                    .coordinatorUrl = coordinatorUrl});
                           });
}

toolkit::Task<SignInOutcome> signInWithGoogleInBrowser(toolkit::Messenger* messenger, std::string coordinatorUrl) {
  return completeWebSignIn(
      messenger, engine::api::googleWebSignInStart({.redirectUri = std::nullopt, .coordinatorUrl = coordinatorUrl}),
      [coordinatorUrl](std::string callbackUrl, std::string codeVerifier) {
        return engine::api::loginWithGoogleWeb({.callbackUrl = std::move(callbackUrl),
                                                .codeVerifier = std::move(codeVerifier),
                                                .coordinatorUrl = coordinatorUrl});
      });
}

toolkit::Task<SignInOutcome> signInWithPairingCode(QWidget* context, toolkit::Scheduler* scheduler,
                                                   std::string coordinatorUrl, std::string deviceName) {
  // Without a parent widget or a scheduler there is nothing to show or poll with, and this counts
  // as not signed in rather than as an error.
  if (context == nullptr || scheduler == nullptr) co_return SignInOutcome(false);
  // The dialog needs a close callback before its overlay exists, so the callback holds this shared
  // slot, which open() fills below.
  auto holder = std::make_shared<std::optional<toolkit::Overlay<bool>>>();
  auto* content = new PairCodeDialog(*scheduler, std::move(coordinatorUrl), std::move(deviceName),
                                     [holder](bool approved) {
                                       if (*holder) (*holder)->close(approved);
                                     });
  toolkit::OverlayOptions options;
  // A click beside the dialog does not end the sign-in; the user leaves it with the cancel button.
  options.barrier_dismissible = false;
  options.max_width = 420;
  *holder = toolkit::Overlay<bool>::open(context, content, options);
  // Started only after the overlay is stored, so an early finish() has something to close.
  content->start();
  const auto answer = co_await (*holder)->result();
  // An overlay that ends without a value counts as not approved.
  co_return SignInOutcome(answer.value_or(false));
}

// ---- the pairing dialog ----------------------------------------------------

PairCodeDialog::PairCodeDialog(toolkit::Scheduler& scheduler, std::string coordinatorUrl, std::string deviceName,
                               std::function<void(bool)> close, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      coordinatorUrl_(std::move(coordinatorUrl)),
      deviceName_(std::move(deviceName)),
      close_(std::move(close)) {
  setObjectName(QStringLiteral("pair-code-dialog"));
  const auto& colors = ui::lumaphoreTheme().colors;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* title = new QLabel(QStringLiteral("다른 기기로 로그인"));
  title->setObjectName(QStringLiteral("pair-dialog-title"));
  title->setStyleSheet(QStringLiteral("font-size: 22px; color: #EEF0F7;"));
  column->addWidget(title);

  auto* instruction = new QLabel(QStringLiteral("이미 로그인된 iPad 또는 Mac의 Lumaphore에서\n"
                                                "설정 → \u201C다른 기기 로그인 승인\u201D에 아래 코드를 입력하세요."));
  instruction->setObjectName(QStringLiteral("pair-instruction"));
  instruction->setAlignment(Qt::AlignCenter);
  instruction->setWordWrap(true);
  column->addWidget(instruction);

  code_ = new QLabel;
  // The code comes from the engine and is shown literally, never as markup.
  code_->setTextFormat(Qt::PlainText);
  code_->setObjectName(QStringLiteral("pair-code"));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  code_->setAlignment(Qt::AlignCenter);
  // The monospaced face of the installed CJK family.
  QFont mono(QStringLiteral("Noto Sans Mono CJK KR"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(32);
  mono.setWeight(QFont::DemiBold);
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  code_->setFont(mono);
  column->addWidget(code_);

  auto* bar = new QProgressBar;
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(4);
  bar->setObjectName(QStringLiteral("pair-progress"));
  progress_ = bar;
  column->addWidget(progress_);

  errorLabel_ = new QLabel;
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setObjectName(QStringLiteral("pair-error"));
  errorLabel_->setWordWrap(true);
  errorLabel_->setAlignment(Qt::AlignCenter);
  errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(colors.error.name()));
  column->addWidget(errorLabel_);

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  newCode_ = new QPushButton(QStringLiteral("새 코드"));
  newCode_->setObjectName(QStringLiteral("pair-new-code"));
  newCode_->setProperty("lumoVariant", QStringLiteral("text"));
  connect(newCode_, &QPushButton::clicked, this, [this] { start(); });
  actions->addWidget(newCode_);
  auto* cancel = new QPushButton(QStringLiteral("취소"));
  cancel->setObjectName(QStringLiteral("pair-cancel"));
  cancel->setProperty("lumoVariant", QStringLiteral("text"));
  connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
  actions->addWidget(cancel);
  column->addLayout(actions);
  refresh();
}

PairCodeDialog::~PairCodeDialog() {
  closed_ = true;
  // The timer's callback captures this, so it must not fire after the dialog is gone.
  timer_.cancel();
}

QString PairCodeDialog::errorText() const { return error_.value_or(QString()); }

// Derives what is visible from ticket_ and error_ alone, so a change to them must be followed by a
// call. Neither set shows progress, a ticket shows its code, and an error shows its text and the
// new-code button. After a failed poll both are set, and the code stays beside the error.
void PairCodeDialog::refresh() {
  code_->setVisible(ticket_.has_value());
  code_->setText(ticket_ ? QString::fromStdString(ticket_->code) : QString());
  progress_->setVisible(!ticket_ && !error_);
  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(error_.value_or(QString()));
  newCode_->setVisible(error_.has_value());
}

// Begins a fresh attempt, at first and from the new-code button. Raising generation_ makes answers
// still on their way for an earlier attempt stale.
void PairCodeDialog::start() {
  if (closed_) return;
  timer_.cancel();
  ticket_.reset();
  error_.reset();
  checking_ = false;
  refresh();
  (void)fetch(++generation_);
}

// Reports the result once: closed_ is set before the callback, so a cancel followed by a late
// approval cannot call close_ twice.
void PairCodeDialog::finish(bool approved) {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  if (close_) close_(approved);
}

toolkit::Task<void> PairCodeDialog::fetch(std::uint64_t generation) {
  QPointer<PairCodeDialog> self(this);
  auto pending = engine::api::pairStart({.deviceName = deviceName_, .coordinatorUrl = coordinatorUrl_});
  const auto r = co_await pending;
  // self is tested first, because closed_ and generation_ may be read only while the dialog
  // exists. A dialog that was closed or restarted drops this answer.
  if (!self || closed_ || generation != generation_) co_return;
  if (!r.ok()) {
    error_ = QStringLiteral("코드를 받지 못했습니다: ") + QString::fromStdString(engine::to_string(r.error()));
    refresh();
    co_return;
  }
  ticket_ = r.value();
  refresh();
  // The timer gets its own copies of the ticket and generation, so start() can reset ticket_
  // without changing what a running callback uses.
  timer_ = scheduler_.periodic(kPollInterval, [this, ticket = *ticket_, generation] { (void)check(ticket, generation); });
}

toolkit::Task<void> PairCodeDialog::check(engine::PairTicketDto ticket, std::uint64_t generation) {
  // Skips a tick while the previous poll is unanswered, so slow answers do not pile up requests.
  if (checking_) co_return;
  checking_ = true;
  QPointer<PairCodeDialog> self(this);
  auto pending = engine::api::pairPoll({.pairId = ticket.pair_id, .coordinatorUrl = coordinatorUrl_});
  const auto r = co_await pending;
  if (!self) co_return;
  // Leaves before checking_ is cleared: if a poll of generation 1 answers after start() moved on
  // to 2, the flag may already belong to a poll of 2.
  if (generation != generation_) co_return;  // a new code was asked for meanwhile
  checking_ = false;
  if (closed_) co_return;
  if (!r.ok()) {
    // Any poll error ends the polling; only a new code starts it again.
    timer_.cancel();
    const std::string text = engine::to_string(r.error());
    // Searched for anywhere in the text, because to_string() can put a prefix before the engine's
    // message. The match is case-sensitive and decides only the wording.
    error_ = text.find("expired") != std::string::npos
                 ? QStringLiteral("코드가 만료되었습니다.")
                 : QStringLiteral("확인하지 못했습니다: ") + QString::fromStdString(text);
    refresh();
    co_return;
  }
  // False means not approved yet: nothing changes and the next tick asks again.
  if (r.value()) finish(true);
}

}  // namespace lumaphore::app
