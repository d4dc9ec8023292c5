#include "shell_app.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "lumaphore/platform/process/allocator.hpp"
#include "lumaphore/platform/single_instance/single_instance.hpp"
#include "lumaphore/toolkit/application.hpp"
#include "lumaphore/toolkit/keyboard_grab_focus.hpp"

namespace lumaphore::shell {

// The window's notice while a web sign-in waits for the browser.
class ShellApp::Notice final : public platform::web_auth::SignInNotice {
 public:
  explicit Notice(QWidget* parent) : frame_(new QFrame(parent)) {
    frame_->setObjectName(QStringLiteral("webSignInNotice"));
    frame_->setStyleSheet(QStringLiteral("#webSignInNotice { background: #15183D; color: white; }"
                                         "#webSignInNotice QLabel { color: white; }"));
    auto* layout = new QHBoxLayout(frame_);
    auto* label = new QLabel(QStringLiteral("브라우저에서 로그인을 진행하고 있습니다. 로그인을 마치면 이 창으로 돌아옵니다."));
    label->setObjectName(QStringLiteral("webSignInNoticeText"));
    label->setWordWrap(true);
    button_ = new QPushButton(QStringLiteral("취소"));
    button_->setObjectName(QStringLiteral("webSignInCancel"));
    layout->addWidget(label, 1);
    layout->addWidget(button_);
    QObject::connect(button_, &QPushButton::clicked, frame_, [this] {
      if (auto cancel = on_cancel_) cancel();
    });
    frame_->hide();
  }

  void show(std::function<void()> on_cancel) override {
    on_cancel_ = std::move(on_cancel);
    frame_->show();
  }
  void hide() override {
    on_cancel_ = nullptr;
    frame_->hide();
  }
  QFrame* frame() const { return frame_; }

 private:
  QFrame* frame_;
  QPushButton* button_ = nullptr;
  std::function<void()> on_cancel_;
};

ShellApp::ShellApp(ShellServices services)
    : services_(std::move(services)),
      scheduler_(toolkit::make_qt_scheduler()),
      messenger_(std::make_unique<toolkit::Messenger>(*scheduler_)),
      delegate_(services_.activity) {}

ShellApp::~ShellApp() {
  will_terminate();
  // The user interface's widgets go first, while the window, its manager
  // and the channels they may still use on the way out stand (a viewer
  // leaves full screen as it goes).
  if (content_ != nullptr) {
    for (QWidget* child : content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
  }
  web_auth_.reset();
  web_auth_sessions_.reset();
}

QWidget* ShellApp::window() const { return window_.get(); }

void ShellApp::keep_scheduler_for_process() {
  // Never destroyed, not even with the program's statics; held here, so the
  // process still refers to it to its end.
  static auto* kept = new std::vector<toolkit::Scheduler*>();
  if (scheduler_) kept->push_back(scheduler_.release());
}

void ShellApp::set_up_window() {
  window_ = std::make_unique<QWidget>();
  window_->setObjectName(QStringLiteral("mainWindow"));
  window_->setAttribute(Qt::WA_QuitOnClose, true);
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  content_ = new QWidget(window_.get());
  content_->setObjectName(QStringLiteral("content"));
  layout->addWidget(content_, 1);
  notice_ = std::make_unique<Notice>(window_.get());
  layout->addWidget(notice_->frame());

  // The toolkit's own services: screen information and the window manager
  // (a system sign-in button has no desktop counterpart here).
  window_manager_ = toolkit::make_qt_window_manager(window_.get());
  registered_.emplace_back("window_manager");
  lifecycle_ = toolkit::make_qt_lifecycle();
  // The keyboard tap's grab must not read as the window losing the focus.
  toolkit::ignore_focus_changes_of_keyboard_grabs();

  // The shell's channels, in this order.
  web_auth_sessions_ = std::make_unique<platform::web_auth::DesktopWebAuthSessions>(
      services_.opener, services_.registrar, *notice_, *scheduler_);
  web_auth_ = std::make_shared<WebAuthPlugin>(*web_auth_sessions_, *scheduler_);
  toolkit::MethodChannel(*messenger_, kWebAuthChannel)
      .set_handler([plugin = web_auth_](const toolkit::MethodCall& call, toolkit::MethodResult result) {
        plugin->handle(call, result);
      });
  registered_.emplace_back(kWebAuthChannel);

  video_ = std::make_unique<VideoTexturePlugin>(*scheduler_, services_.log);
  video_->register_with(&textures_, *messenger_, services_.symbols);
  registered_.emplace_back(kVideoTextureChannel);

  app_info_ = std::make_unique<AppInfoPlugin>(services_.opener, services_.version);
  toolkit::MethodChannel(*messenger_, kAppInfoChannel)
      .set_handler([plugin = app_info_.get()](const toolkit::MethodCall& call, toolkit::MethodResult result) {
        plugin->handle(call, result);
      });
  registered_.emplace_back(kAppInfoChannel);
}

void ShellApp::launch(UiEntry entry) {
  set_up_window();
  delegate_.did_finish_launching();
  host_.content = content_;
  host_.messenger = messenger_.get();
  host_.textures = &textures_;
  host_.window = window_manager_.get();
  host_.scheduler = scheduler_.get();
  host_.lifecycle = lifecycle_.get();
  if (entry != nullptr) {
    entry(&host_);
    return;
  }
  window_->resize(960, 640);
  window_->setWindowTitle(QStringLiteral("Lumaphore"));
  window_->show();
}

void ShellApp::will_terminate() {
  if (terminated_) return;
  terminated_ = true;
  // One deadline for the whole quit: what the user interface's hook took
  // (its wait for a keychain read) is not the engine's to take again.
  const auto deadline = now() + kQuitSessionWait;
  if (auto before_quit = std::move(host_.before_quit)) before_quit();
  end_engine_sessions(deadline);
  if (video_) video_->shut_down();
  delegate_.will_terminate();
}

std::chrono::steady_clock::time_point ShellApp::now() const {
  return services_.now ? services_.now() : std::chrono::steady_clock::now();
}

void ShellApp::end_engine_sessions(std::chrono::steady_clock::time_point deadline) {
  using End = std::int32_t (*)(std::uint32_t);
  auto end = reinterpret_cast<End>(services_.symbols.find("lumaphore_end_video_sessions"));
  if (end == nullptr) return;  // no engine: no session
  // Past the deadline the engine still stops the session, and waits for
  // nothing.
  const auto left = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()),
                               std::chrono::milliseconds(0), kQuitSessionWait);
  if (end(static_cast<std::uint32_t>(left.count())) == 0 && services_.log) {
    services_.log("Lumaphore: the engine's work was still ending when the application quit");
  }
}

void ShellApp::raise_window() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void ShellApp::take_instance_message(const std::string& message) {
  if (message == kActivateMessage) {
    raise_window();
    return;
  }
  if (web_auth_sessions_ && web_auth_sessions_->deliver_callback(message)) {
    raise_window();
    return;
  }
  // The address is not written anywhere: it may carry an authorisation code.
  if (services_.log) services_.log("Lumaphore: a sign-in callback arrived with no sign-in waiting for it; ignored");
}

namespace {

void log_line(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

constexpr std::chrono::milliseconds kForwardTimeout{3000};

}  // namespace

int run_shell(int argc, char** argv, UiEntry entry, AppVersionInfo version) {
  // Before any thread starts: each session's threads would otherwise leave
  // the memory they freed in arenas of their own (see allocator.hpp).
  platform::process::limit_allocator_arenas(platform::process::kProgramAllocatorArenas);
  std::optional<std::string> callback;
  for (int i = 1; i < argc; ++i) {
    if (platform::web_auth::has_scheme(argv[i], platform::web_auth::kCallbackScheme)) callback = argv[i];
  }
  if (callback) {
    // Started by the desktop for a sign-in callback: the running instance
    // takes it. With none running there is nobody to give it to.
    QCoreApplication core(argc, argv);
    (void)platform::single_instance::send_to_running_instance(kInstanceSocketName, *callback, kForwardTimeout);
    return 0;
  }

  QApplication app(argc, argv);
  toolkit::apply_application_font(app);
  QApplication::setQuitOnLastWindowClosed(AppDelegate::should_terminate_after_last_window_closed());

  ShellApp* shell_ptr = nullptr;
  auto server = platform::single_instance::listen(kInstanceSocketName, [&shell_ptr](std::string message) {
    if (shell_ptr != nullptr) shell_ptr->take_instance_message(message);
  });
  if (!server) {
    if (platform::single_instance::send_to_running_instance(kInstanceSocketName, kActivateMessage, kForwardTimeout)) {
      return 0;
    }
    log_line("Lumaphore: could not open the instance socket; running without web sign-in callbacks");
  }

  auto activity = platform::activity::make_logging_activity(log_line);
  auto opener = platform::url_opener::make_desktop_url_opener();
  auto registrar = platform::web_auth::make_xdg_scheme_registrar(QCoreApplication::applicationFilePath().toStdString());
  ShellApp shell({*activity, *opener, *registrar, platform::symbols::process_symbols(), log_line, std::move(version)});
  shell_ptr = &shell;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&shell] { shell.will_terminate(); });
  shell.launch(entry);
  const int status = QApplication::exec();
  shell.will_terminate();
  shell_ptr = nullptr;
  server.reset();
  shell.keep_scheduler_for_process();
  return status;
}

}  // namespace lumaphore::shell
