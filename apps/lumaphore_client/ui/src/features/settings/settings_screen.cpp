/*
 * Builds the settings page, a scrolling column of cards, and carries out what they offer. The
 * quality and clipboard tiles write to shared notifiers and listen to the same ones, so a change
 * made elsewhere shows up in them too. Opening a page and reading the version go to the platform
 * over one method channel, while pairing and account deletion call the engine. These requests are
 * coroutines that can outlive the widget that started them, so those that use a widget afterwards
 * hold it in a QPointer and test it once the wait is over.
 */
#include "lumaphore/app/features/settings/settings_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/engine/api/identity.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/ui/layout.hpp"
#include "lumaphore/ui/licenses.hpp"
#include "lumaphore/ui/theme.hpp"
#include "../common/icons.hpp"
#include "settings_widgets.hpp"

namespace lumaphore::app {

// ---- labels ------------------------------------------------------------------

QString label(VideoQualityMode mode) {
  // Each enumerator returns from inside the switch; the empty string after it is left for a value
  // outside the enum.
  switch (mode) {
    case VideoQualityMode::dataSaver:
      return QStringLiteral("데이터 절약");
    case VideoQualityMode::autoSpeed:
      return QStringLiteral("자동(속도)");
    case VideoQualityMode::autoQuality:
      return QStringLiteral("자동(품질)");
    case VideoQualityMode::highQuality:
      return QStringLiteral("고화질");
  }
  return {};
}

QString description(VideoQualityMode mode) {
  switch (mode) {
    case VideoQualityMode::dataSaver:
      return QStringLiteral("720p~1080p · 30fps · 최대 2Mbps · 약 0.2~0.9 GB/시간");
    case VideoQualityMode::autoSpeed:
      return QStringLiteral("저지연·부드러운 반응 우선, 혼잡 시 빠른 화질 조절 · 약 0.5~2.5 GB/시간");
    case VideoQualityMode::autoQuality:
      return QStringLiteral("글자 선명도·네이티브 해상도 유지 우선 · 약 1.0~4.5 GB/시간");
    case VideoQualityMode::highQuality:
      return QStringLiteral("네이티브 해상도 · 60fps · 최대 20Mbps · 약 2.5~9.0 GB/시간");
  }
  return {};
}

QString label(AudioQualityMode mode) {
  switch (mode) {
    case AudioQualityMode::automatic:
      return QStringLiteral("자동 (권장)");
    case AudioQualityMode::lossless:
      return QStringLiteral("고음질 무손실");
    case AudioQualityMode::dataSaver:
      return QStringLiteral("데이터 절약");
  }
  return {};
}

QString description(AudioQualityMode mode) {
  switch (mode) {
    case AudioQualityMode::automatic:
      return QStringLiteral("Direct 연결 시 무손실 PCM, Relay 연결 시 초경량 고효율 자동 전환");
    case AudioQualityMode::lossless:
      return QStringLiteral("항상 48kHz Stereo 무손실 PCM 전송");
    case AudioQualityMode::dataSaver:
      return QStringLiteral("항상 초경량 고효율 압축 전송 (방화벽·저대역폭 최적화)");
  }
  return {};
}

// ---- the application-information channel -------------------------------------

toolkit::Task<Result<void, std::string>> openExternalUrl(toolkit::Messenger* messenger, std::string url) {
  using Outcome = Result<void, std::string>;
  // With no messenger there is no platform side to ask. This counts as success, so callers report
  // nothing.
  if (messenger == nullptr) co_return Outcome();
  toolkit::ValueMap arguments{{toolkit::Value("url"), toolkit::Value(std::move(url))}};
  auto pending = toolkit::MethodChannel(*messenger, kAppInfoChannel).invoke("openUrl", std::move(arguments));
  const toolkit::MethodResponse response = co_await pending;
  // A platform that does not implement the call is treated as success too. Other errors are passed
  // on with their message, or with the code when there is no message.
  if (!response.ok() && !response.error().is_not_implemented())
    co_return Outcome(Err(response.error().message.value_or(response.error().code)));
  co_return Outcome();
}

// Has three outcomes for the caller to tell apart: a text, an empty optional when the version is
// unknown, and an error when the platform tried and failed.
toolkit::Task<Result<std::optional<std::string>, std::string>> appVersion(toolkit::Messenger* messenger) {
  using Outcome = Result<std::optional<std::string>, std::string>;
  if (messenger == nullptr) co_return Outcome(std::optional<std::string>());
  auto pending = toolkit::MethodChannel(*messenger, kAppInfoChannel).invoke("appVersion");
  const toolkit::MethodResponse response = co_await pending;
  if (!response.ok()) {
    if (response.error().is_not_implemented()) co_return Outcome(std::optional<std::string>());
    co_return Outcome(Err(response.error().message.value_or(response.error().code)));
  }
  // An answer that is not text falls through to the unknown version instead of becoming an error.
  if (const auto* text = response.value().as_text()) co_return Outcome(std::optional<std::string>(*text));
  co_return Outcome(std::optional<std::string>());
}

namespace {

using settings::ListTile;
using settings::SegmentedSelector;

const ui::ColorScheme& colors() { return ui::lumaphoreTheme().colors; }

// The addresses of the product's pages.
constexpr const char* kGuideUrl = "https://lumaphore.net/guide";
constexpr const char* kPrivacyUrl = "https://lumaphore.net/privacy";
constexpr const char* kTermsUrl = "https://lumaphore.net/terms";

QLabel* mutedText(const QString& text, int pixelSize, const QColor& color) {
  auto* l = new QLabel(text);
  // Some of these labels show text that arrives at run time, such as an engine error, and plain
  // text keeps Qt from reading markup in it.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px; background: transparent;").arg(color.name()).arg(pixelSize));
  return l;
}

QWidget* cardHeader(const QIcon& icon, const QString& title) {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(icons::label(icon, 22));
  auto* l = new QLabel(title);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 600; background: transparent;")
                       .arg(colors().onSurface.name()));
  row->addWidget(l, 1);
  return header;
}

QPushButton* textButton(const QString& text, const char* key = nullptr) {
  auto* b = new QPushButton(text);
  b->setProperty("lumoVariant", QStringLiteral("text"));
  if (key) b->setObjectName(QString::fromLatin1(key));
  return b;
}

// Drops the text silently when there is no anchor or no snack bar host around it, unlike
// DevicesScreen::notice(), which falls back to the console.
void showSnack(QWidget* anchor, const QString& text) {
  if (anchor == nullptr) return;
  if (auto* bars = toolkit::SnackBars::of(anchor)) bars->show(text);
}

// ---- video quality ------------------------------------------------------------

class VideoQualityTile : public QWidget {
 public:
  VideoQualityTile() {
    setObjectName(QStringLiteral("video-quality-tile"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(cardHeader(icons::hd(colors().primary), QStringLiteral("화면 화질")));
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("video-quality-desktop"));
    auto* inner = new QVBoxLayout(section);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(10);
    description_ = mutedText({}, 12, colors().onSurfaceVariant);
    description_->setObjectName(QStringLiteral("video-quality-description"));
    inner->addWidget(description_);
    std::vector<QString> labels, keys;
    // Labels and keys are filled in one pass, so index i means the same mode in both and in the
    // callback below.
    for (auto mode : kVideoQualityModes) {
      labels.push_back(label(mode));
      keys.push_back(QStringLiteral("video-quality-") + QString::fromUtf8(name(mode).data(), int(name(mode).size())));
    }
    // The callback captures nothing and does not touch the tile: it sets the notifier, and the
    // listener below brings the description and the selection up to date. at() throws if the index
    // is outside the array.
    selector_ = new SegmentedSelector(labels, keys, [](int i) {
      wifiVideoQualityMode().set(kVideoQualityModes.at(static_cast<std::size_t>(i)));
    });
    inner->addWidget(selector_);
    column->addWidget(section);
    column->addWidget(mutedText(QStringLiteral("세션 중 변경해도 재연결 없이 즉시 반영됩니다. 한/영 제어 채널은 항상 "
                                               "최우선(<100B)으로 유지됩니다."),
                                11, colors().outline));
    subscription_ = wifiVideoQualityMode().listen([this] { display(wifiVideoQualityMode().value()); });
    // Fills in the current mode once, so that the tile is right before the first change arrives.
    display(wifiVideoQualityMode().value());
  }

 private:
  void display(VideoQualityMode mode) {
    description_->setText(description(mode));
    // Selects by the enum's numeric value, while the callback maps an index through
    // kVideoQualityModes. The two agree only as long as that array lists the modes in enum order:
    // the mode with value 2 must stand at index 2.
    selector_->select(static_cast<int>(mode));
  }
  QLabel* description_;
  SegmentedSelector* selector_;
  toolkit::Subscription subscription_;
};

// ---- audio quality ------------------------------------------------------------

class AudioQualityTile : public QWidget {
 public:
  // Works the same way as VideoQualityTile, with audioQualityMode() as the shared state: a click
  // sets it, and the listener redraws the tile.
  AudioQualityTile() {
    setObjectName(QStringLiteral("audio-quality-tile"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(cardHeader(icons::equalizer(colors().primary), QStringLiteral("오디오 음질")));
    description_ = mutedText({}, 12, colors().onSurfaceVariant);
    description_->setObjectName(QStringLiteral("audio-quality-description"));
    column->addWidget(description_);
    std::vector<QString> labels, keys;
    for (auto mode : kAudioQualityModes) {
      labels.push_back(label(mode));
      keys.push_back(QStringLiteral("audio-quality-") + QString::fromUtf8(name(mode).data(), int(name(mode).size())));
    }
    selector_ = new SegmentedSelector(labels, keys, [](int i) {
      audioQualityMode().set(kAudioQualityModes.at(static_cast<std::size_t>(i)));
    });
    column->addWidget(selector_);
    subscription_ = audioQualityMode().listen([this] { display(audioQualityMode().value()); });
    display(audioQualityMode().value());
  }

 private:
  void display(AudioQualityMode mode) {
    description_->setText(description(mode));
    // The same rule holds here: kAudioQualityModes must list the modes in the order of their enum
    // values, or a click would highlight a different segment from the one chosen.
    selector_->select(static_cast<int>(mode));
  }
  QLabel* description_;
  SegmentedSelector* selector_;
  toolkit::Subscription subscription_;
};

// ---- clipboard sync -----------------------------------------------------------

class ClipboardSyncTile : public QWidget {
 public:
  ClipboardSyncTile() {
    setObjectName(QStringLiteral("clipboard-sync-tile"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = mutedText(QStringLiteral("클립보드 동기화"), 15, colors().onSurface);
    texts->addWidget(title);
    texts->addWidget(mutedText(QStringLiteral("호스트에서 복사한 텍스트를 이 기기에 받고, Mac에서는 이 기기의 클립보드를 "
                                              "연결·앱 전환 시 호스트로 보냅니다."),
                               13, colors().onSurfaceVariant));
    row->addLayout(texts, 1);
    toggle_ = new settings::Switch;
    toggle_->setObjectName(QStringLiteral("clipboard-sync-toggle"));
    // Set before the signal is connected, so that showing the stored value does not write it back.
    toggle_->setChecked(clipboardSyncEnabled().value());
    // The switch and the notifier feed each other without looping, because toggled is sent only on
    // a real change. A click sends toggled(true), the notifier is set to true, the listener calls
    // setChecked(true), and since the switch is already on nothing more is sent.
    connect(toggle_, &QAbstractButton::toggled, this, [](bool on) { clipboardSyncEnabled().set(on); });
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    subscription_ = clipboardSyncEnabled().listen([this] { toggle_->setChecked(clipboardSyncEnabled().value()); });
  }

 private:
  settings::Switch* toggle_;
  toolkit::Subscription subscription_;
};

// ---- approving another device -------------------------------------------------

class PairApproveDialog : public QWidget {
 public:
  // The dialog does not know its overlay; it only gets a callback that closes it. finish() calls
  // that at most once.
  PairApproveDialog(std::string coordinatorUrl, std::function<void()> close)
      : coordinatorUrl_(std::move(coordinatorUrl)), close_(std::move(close)) {
    setObjectName(QStringLiteral("pair-approve-dialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* title = mutedText(QStringLiteral("다른 기기 로그인 승인"), 22, colors().onSurface);
    column->addWidget(title);
    column->addWidget(mutedText(QStringLiteral("지금 내 Mac 화면에 표시된 코드만 입력하세요. 다른 사람이 알려준 코드를 "
                                               "승인하면 그 사람의 기기가 내 계정에 접근하게 됩니다."),
                                14, colors().onSurfaceVariant));
    auto* fieldLabel = mutedText(QStringLiteral("코드 (예: ABCD-EFGH)"), 12, colors().onSurfaceVariant);
    column->addWidget(fieldLabel);
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("pair-approve-code"));
    field_->setPlaceholderText(QStringLiteral("코드 (예: ABCD-EFGH)"));
    // Hints steer on-screen keyboards only. The typed text is not changed by them, and approve()
    // sends it as it stands in the field.
    field_->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    fieldLabel->setBuddy(field_);
    // The Return key still works while the button is disabled, so busy_ has to be tested here as
    // well to avoid a second request.
    connect(field_, &QLineEdit::returnPressed, this, [this] {
      if (!busy_) (void)approve();
    });
    column->addWidget(field_);
    error_ = mutedText({}, 12, colors().error);
    error_->setObjectName(QStringLiteral("pair-approve-error"));
    error_->hide();
    column->addWidget(error_);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = textButton(QStringLiteral("취소"), "pair-approve-cancel");
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    actions->addWidget(cancel);
    approve_ = textButton(QStringLiteral("승인"), "pair-approve-submit");
    connect(approve_, &QPushButton::clicked, this, [this] {
      if (!busy_) (void)approve();
    });
    actions->addWidget(approve_);
    column->addLayout(actions);
    // Focus given to the dialog goes to the code field, so the user can type at once.
    setFocusProxy(field_);
  }

 private:
  // Both the cancel button and a successful approval end here. closed_ is set before the callback
  // runs, so a second call does nothing, and an approve() still waiting can tell that the user has
  // left.
  void finish() {
    if (closed_) return;
    closed_ = true;
    if (close_) close_();
  }

  void setBusy(bool busy) {
    busy_ = busy;
    approve_->setEnabled(!busy);
  }

  // Sends one attempt. On success the dialog closes; on failure it stays open with the error shown
  // and the code still in the field, ready for another try.
  toolkit::Task<void> approve() {
    QPointer<PairApproveDialog> self(this);
    setBusy(true);
    error_->hide();
    error_->clear();
    const std::string code = field_->text().toStdString();
    auto pending = engine::api::pairApprove({.code = code, .coordinatorUrl = coordinatorUrl_});
    const auto r = co_await pending;
    // Two cases are covered: self is null once the dialog has been deleted, and closed_ is true
    // when it was cancelled but still exists. In both the answer is dropped without a message.
    if (!self || closed_) co_return;
    if (r.ok()) {
      // Looked up before finish(), since the dialog may no longer be inside the page afterwards.
      // The QPointer covers the case that closing takes the snack bar host away too.
      QPointer<toolkit::SnackBars> bars = toolkit::SnackBars::of(this);
      finish();
      if (bars) bars->show(QString::fromStdString(r.value()) + QStringLiteral(" 로그인을 승인했습니다"));
    } else {
      error_->setText(QString::fromStdString(engine::to_string(r.error())));
      error_->show();
    }
    // finish() may have deleted the dialog on the success path, so self is tested again before a
    // member is touched.
    if (self) setBusy(false);
  }

  std::string coordinatorUrl_;
  std::function<void()> close_;
  QLineEdit* field_;
  QLabel* error_;
  QPushButton* approve_;
  bool busy_ = false;
  bool closed_ = false;
};

ListTile* pairApproveTile(toolkit::ProviderContainer* providers) {
  auto* tile = new ListTile(icons::qrCode(colors().onSurface), QStringLiteral("다른 기기 로그인 승인"),
                            QStringLiteral("Mac Host·Viewer에 표시된 코드를 입력해 이 계정으로 로그인시킵니다."));
  tile->setObjectName(QStringLiteral("pair-approve"));
  QObject::connect(tile, &QAbstractButton::clicked, tile, [tile, providers] {
    // Read on each click, not when the tile is built, so a coordinator changed in the meantime is
    // used.
    const std::string url = providers->get(coordinatorUrlProvider).value();
    // The content needs a way to close the overlay, but the overlay can be opened only with the
    // content in hand. The shared optional breaks this circle: it is empty while the dialog is
    // built and filled by open(), and a close that comes before that does nothing.
    auto holder = std::make_shared<std::optional<toolkit::Overlay<bool>>>();
    auto* content = new PairApproveDialog(url, [holder] {
      if (*holder) (*holder)->close();
    });
    toolkit::OverlayOptions options;
    options.max_width = 460;
    *holder = toolkit::Overlay<bool>::open(tile, content, options);
  });
  return tile;
}

// ---- about --------------------------------------------------------------------

class VersionTile : public ListTile {
 public:
  // Uses the list tile for its looks only. The arrow cursor and the missing focus keep it from
  // appearing clickable.
  explicit VersionTile(toolkit::Messenger* messenger)
      : ListTile(icons::info(colors().onSurface), QStringLiteral("버전")), messenger_(messenger) {
    setObjectName(QStringLiteral("app-version"));
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    // The dash stands until the version arrives, and stays when the version is unknown or the
    // request fails.
    version_ = mutedText(QStringLiteral("—"), 14, colors().onSurfaceVariant);
    version_->setObjectName(QStringLiteral("app-version-text"));
    // mutedText() turns wrapping on; a version squeezed at the end of the row should not break
    // over lines.
    version_->setWordWrap(false);
    setTrailing(version_);
  }
  QString versionText() const { return version_->text(); }

 protected:
  // The version is asked for when the tile is first shown, so a page that is built but not shown
  // sends no request.
  void showEvent(QShowEvent* event) override {
    ListTile::showEvent(event);
    if (asked_) return;
    // Qt sends a show event each time the page comes back into view. The flag limits this to one
    // request, and a failed one is not repeated either.
    asked_ = true;
    (void)ask();
  }

 private:
  toolkit::Task<void> ask() {
    QPointer<VersionTile> self(this);
    auto pending = appVersion(messenger_);
    const auto r = co_await pending;
    // The page may have been closed during the wait, and version_ would then be gone with it.
    if (!self) co_return;
    if (r.ok() && r.value()) version_->setText(QString::fromStdString(*r.value()));
  }
  toolkit::Messenger* messenger_;
  QLabel* version_;
  bool asked_ = false;
};

// Uses no widget, so it can finish after the page has been closed. A failure is written to the
// console only.
toolkit::Task<void> openLink(toolkit::Messenger* messenger, std::string url) {
  auto pending = openExternalUrl(messenger, std::move(url));
  const auto r = co_await pending;
  if (!r.ok()) console_log("could not open the page: " + r.error());
}

toolkit::Task<void> openLicenses(QPointer<QWidget> page, toolkit::Messenger* messenger) {
  auto pending = appVersion(messenger);
  const auto r = co_await pending;
  // An error stops here without opening anything, while an unknown version goes on and the
  // licenses are shown without one.
  if (!r.ok()) {
    console_log("application version not available: " + r.error());
    co_return;
  }
  // The user may have left the page, or covered it with another, while the version was being asked
  // for; the licenses must not open then.
  if (!page || !page->isVisible()) co_return;
  std::optional<QString> version;
  if (r.value()) version = QString::fromStdString(*r.value());
  ui::showLumaphoreLicenses(page, version);
}

QWidget* aboutLinksTile(toolkit::Messenger* messenger) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("about-links"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(0);
  // Capturing by reference is fine for this helper, which is called only before the function
  // returns. The click handler runs later and therefore copies messenger and url; url points to a
  // string constant, which stays valid.
  const auto link = [&](const char* key, const QIcon& icon, const QString& title, const char* url) {
    auto* tile = new ListTile(icon, title, {}, icons::label(icons::openInNew(colors().onSurfaceVariant)));
    tile->setObjectName(QString::fromLatin1(key));
    QObject::connect(tile, &QAbstractButton::clicked, tile,
                     [messenger, url] { (void)openLink(messenger, std::string(url)); });
    column->addWidget(tile);
  };
  link("link-guide", icons::help(colors().onSurface), QStringLiteral("사용 안내 · 문의"), kGuideUrl);
  link("link-privacy", icons::shield(colors().onSurface), QStringLiteral("개인정보처리방침"), kPrivacyUrl);
  link("link-terms", icons::document(colors().onSurface), QStringLiteral("이용약관"), kTermsUrl);
  auto* licenses = new ListTile(icons::document(colors().onSurface), QStringLiteral("오픈소스 라이선스"), {},
                                icons::label(icons::chevronRight(colors().onSurfaceVariant)));
  licenses->setObjectName(QStringLiteral("link-licenses"));
  // The tile itself serves as the anchor. Its visibility tells openLicenses() whether the page is
  // still in front.
  QObject::connect(licenses, &QAbstractButton::clicked, licenses, [licenses, messenger] {
    (void)openLicenses(QPointer<QWidget>(licenses), messenger);
  });
  column->addWidget(licenses);
  column->addWidget(new VersionTile(messenger));
  return box;
}

// ---- account deletion ---------------------------------------------------------

// Forgets the session and the sign-in after the account is gone.
toolkit::Task<void> signedOut(toolkit::ProviderContainer* providers) {
  auto stopping = engine::api::stopInputSession();
  const auto stopped = co_await stopping;
  (void)stopped;  // the session may already be gone
  // The reverse of the order in which a connect is published: the flag falls before the grant is
  // cleared, so a listener does not find a connected session whose grant is already gone.
  providers->get(sessionConnectedProvider).set(false);
  providers->get(sessionConnectProvider).set(std::nullopt);
  desktopSessionActive().set(false);
  mobileSessionActive().set(false);
  providers->get(authLoggedInProvider).invalidate();
  // The email has listeners of its own, such as the device list, which would otherwise go on
  // showing the deleted account.
  providers->get(authEmailProvider).invalidate();
}

// Builds the question only. The choice goes to close as true or false, and the deletion itself is
// left to the caller.
QWidget* deletionDialog(std::function<void(bool)> close) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("account-deletion-dialog"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(mutedText(QStringLiteral("계정을 삭제할까요?"), 22, colors().onSurface));
  column->addWidget(mutedText(QStringLiteral("계정과 등록된 모든 기기, 연결 기록이 서버에서 즉시 삭제되며 복구할 수 "
                                             "없습니다. 같은 계정으로 로그인한 다른 기기도 다시 로그인해야 합니다."),
                              14, colors().onSurfaceVariant));
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* cancel = textButton(QStringLiteral("취소"), "account-deletion-cancel");
  QObject::connect(cancel, &QPushButton::clicked, content, [close] { close(false); });
  actions->addWidget(cancel);
  auto* confirm = new QPushButton(QStringLiteral("계정 삭제"));
  confirm->setObjectName(QStringLiteral("account-deletion-confirm"));
  confirm->setStyleSheet(QStringLiteral("QPushButton#account-deletion-confirm { background: %1; color: %2; "
                                        "padding: 10px 18px; }")
                             .arg(colors().error.name(), colors().onError.name()));
  QObject::connect(confirm, &QPushButton::clicked, content, [close] { close(true); });
  actions->addWidget(confirm);
  column->addLayout(actions);
  return content;
}

class AccountDeletionTile : public ListTile {
 public:
  explicit AccountDeletionTile(toolkit::ProviderContainer* providers)
      : ListTile(icons::removePerson(colors().error), QStringLiteral("계정 삭제"),
                 QStringLiteral("계정과 등록된 모든 기기가 서버에서 삭제됩니다.")),
        providers_(providers) {
    setObjectName(QStringLiteral("account-deletion"));
    titleLabel()->setStyleSheet(
        QStringLiteral("color: %1; font-size: 15px; background: transparent;").arg(colors().error.name()));
    connect(this, &QAbstractButton::clicked, this, [this] {
      // Clicks are ignored while a deletion is running.
      if (!busy_) (void)confirmAndDelete();
    });
  }

 private:
  void setBusy(bool busy) {
    busy_ = busy;
    if (busy) {
      auto* bar = new QProgressBar;
      bar->setObjectName(QStringLiteral("account-deletion-progress"));
      // A range from 0 to 0 makes Qt show a busy bar with no known end, as the request reports no
      // progress.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedSize(24, 4);
      setTrailing(bar);
    } else {
      setTrailing(nullptr);
    }
  }

  // Asks, deletes the account on the server, clears the local session and returns to the first
  // page. The local state is touched only after the server has confirmed, so a failure leaves the
  // user signed in.
  toolkit::Task<void> confirmAndDelete() {
    QPointer<AccountDeletionTile> self(this);
    // Solves the same circle as in pairApproveTile(): the dialog's close callback exists before
    // the overlay does.
    auto holder = std::make_shared<std::optional<toolkit::Overlay<bool>>>();
    auto* content = deletionDialog([holder](bool confirmed) {
      if (*holder) (*holder)->close(confirmed);
    });
    toolkit::OverlayOptions options;
    options.max_width = 460;
    *holder = toolkit::Overlay<bool>::open(this, content, options);
    const auto answer = co_await (*holder)->result();
    // Closing the dialog without a choice counts as a no. If the page went away while the question
    // was open, nothing is deleted either, even after a yes.
    if (!answer.value_or(false) || !self) co_return;
    setBusy(true);
    // Copied out of the tile because signedOut() needs it even when the tile has been destroyed
    // during the request. The container must therefore outlive this page.
    toolkit::ProviderContainer* providers = providers_;
    const std::string url = providers->get(coordinatorUrlProvider).value();
    auto deleting = engine::api::deleteAccount({.identityToken = std::nullopt,
                                                .rawNonce = std::nullopt,
                                                .authorizationCode = std::nullopt,
                                                .coordinatorUrl = url});
    const auto deleted = co_await deleting;
    if (!deleted.ok()) {
      // The failure can be shown only while the tile exists. If the page has been left, the
      // coroutine ends without a message.
      if (self) {
        showSnack(this, QStringLiteral("계정 삭제 실패: ") + QString::fromStdString(engine::to_string(deleted.error())));
        setBusy(false);
      }
      co_return;
    }
    // The account is gone: forget the session even when the page was left meanwhile.
    co_await signedOut(providers);
    // From here on only the page itself is concerned; the local sign-out above is complete whether
    // the tile still exists or not.
    if (!self) co_return;
    // Found before the pages are popped, because popping can remove this tile from the tree or
    // delete it, and the lookup starts from the tile.
    QPointer<toolkit::SnackBars> bars = toolkit::SnackBars::of(this);
    if (auto* stack = toolkit::PageStack::of(this)) stack->pop_to_first();
    if (bars) bars->show(QStringLiteral("계정을 삭제했습니다."), std::chrono::seconds(4));
    // pop_to_first() may have deleted the tile, so it is tested once more.
    if (self) setBusy(false);
  }

  toolkit::ProviderContainer* providers_;
  bool busy_ = false;
};

}  // namespace

// ---- the page -------------------------------------------------------------------

SettingsScreen::SettingsScreen(SettingsEnv env, QWidget* parent) : QWidget(parent), env_(env) {
  setObjectName(QStringLiteral("settings-screen"));
  auto* column = new QWidget;
  column->setAttribute(Qt::WA_TranslucentBackground);
  auto* cards = new QVBoxLayout(column);
  cards->setContentsMargins(16, 16, 16, 24);
  cards->setSpacing(0);
  cards->addWidget(settings::card(new VideoQualityTile));
  cards->addSpacing(8);
  cards->addWidget(settings::card(new AudioQualityTile));
  cards->addSpacing(8);
  cards->addWidget(settings::card(new ClipboardSyncTile));
  cards->addSpacing(8);
  cards->addWidget(settings::card(pairApproveTile(env_.providers)));
  cards->addSpacing(8);
  cards->addWidget(settings::card(aboutLinksTile(env_.messenger)));
  // The gap of 24 instead of 8 keeps the account deletion visibly apart from the everyday
  // settings.
  cards->addSpacing(24);
  cards->addWidget(settings::card(new AccountDeletionTile(env_.providers)));
  // Takes up the spare height when the window is taller than the cards, so they stay at the top at
  // their own size.
  cards->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("settings-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the column follow the width of the view. With the horizontal scroll bar off, texts have
  // to wrap to fit.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(column);
  // Must come after setWidget(), which turns this property on for the widget it is given; set
  // earlier, it would be undone and the column would paint over the page background.
  column->setAutoFillBackground(false);

  auto* back = new QToolButton;
  back->setObjectName(QStringLiteral("settings-back"));
  back->setIcon(icons::arrowBack(ui::lumaphoreTheme().appBarForeground));
  back->setIconSize(QSize(22, 22));
  back->setToolTip(QStringLiteral("뒤로"));
  back->setAccessibleName(QStringLiteral("뒤로"));
  back->setAutoRaise(true);
  back->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; padding: 4px 10px; }"));
  // The page stack is looked up on the click because the page is built first and pushed onto the
  // stack afterwards.
  connect(back, &QToolButton::clicked, this, [this] {
    if (auto* stack = toolkit::PageStack::of(this)) stack->pop();
  });

  auto* scaffold = new ui::LumoScaffold(QStringLiteral("설정"), {back}, scroll, 640);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scaffold);
}

SettingsScreen::~SettingsScreen() = default;

}  // namespace lumaphore::app
