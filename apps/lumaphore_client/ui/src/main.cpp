/*
 * Starts the application inside a window supplied by the host and takes it down again at quit. The
 * entry point registers the quit handler and launches a coroutine that picks the coordinator
 * address, prepares the window, waits for the engine and then builds the widgets. One process-wide
 * Run holds the providers and tracks the application widget; it is empty until the engine has
 * started and again after the teardown. Teardown runs in a fixed order: sessions, widgets,
 * providers, then the stored-account reads.
 */
#include "lumaphore/app/main.hpp"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>

#include "lumaphore/app/app_shell.hpp"
#include "lumaphore/base/clear_text_url.hpp"
#include "lumaphore/base/text.hpp"
#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/coordinator_config.hpp"
#include "lumaphore/app/core/stored_account.hpp"
#include "lumaphore/app/core/stream_preferences.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/app/engine/api/video.hpp"
#include "lumaphore/app/engine/engine_lib.hpp"
#include "lumaphore/app/features/auth/login_screen.hpp"
#include "lumaphore/app/features/settings/settings_screen.hpp"
#include "lumaphore/app/features/viewer/clipboard_sync.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/shell/ui_host.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/toolkit/snack_bar.hpp"
#include "lumaphore/toolkit/window.hpp"
#include "lumaphore/ui/licenses.hpp"
#include "lumaphore/ui/theme.hpp"

namespace lumaphore::app {

namespace {

// The widgets have Qt parents that may delete them first. QPointer then turns null, so endRun does
// not delete them twice.
struct Run {
  toolkit::ProviderContainer providers;
  QPointer<LumaphoreApp> app;
  QPointer<toolkit::SnackBars> notices;
};

// Returns the owner itself by reference, so that callers can fill and reset it.
std::unique_ptr<Run>& run() {
  static std::unique_ptr<Run> r;
  return r;
}

// A coordinator address in a console line: never its user name or password,
// and one line of bounded length whatever was passed.
constexpr std::size_t kMaxShownUrlBytes = 512;

bool isWebUrl(const std::string& url) {
  const std::string trimmed = normaliseCoordinatorUrl(url);
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix(scheme);
    if (trimmed.size() > prefix.size() && trimmed.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Sets the window up once it is ready to show: a normal window of
// 960 × 640, centred, with the page background and the title, then shown.
void prepareWindow(toolkit::WindowManager* window) {
  if (window == nullptr) return;
  // The callback keeps the bare pointer, so the window has to live until it has run. Centring
  // follows the resize because it depends on the size, and showing comes last so that the window
  // appears fully set up.
  window->when_ready_to_show([window] {
    window->restore_normal();
    window->set_size({kWindowWidth, kWindowHeight});
    window->center();
    window->set_background_color(kWindowBackground);
    window->set_title("Lumaphore");
    window->show_and_focus();
  });
}

}  // namespace

// The command line goes before the environment, and the built-in address is the last resort. The
// flag is accepted as two arguments or joined by "=", and the last occurrence wins. If that one is
// not a web address, an earlier valid one is not tried again; the environment is next.
std::string chooseCoordinatorUrl(const std::vector<std::string>& arguments,
                                 const std::optional<std::string>& environmentUrl) {
  const std::string flag(kCoordinatorArgument);
  std::optional<std::string> fromArguments;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == flag) {
      // Steps over the value so that it is not parsed as a flag. A flag at the very end has no
      // value and changes nothing.
      if (i + 1 < arguments.size()) fromArguments = arguments[++i];
    } else if (a.size() > flag.size() && a.compare(0, flag.size() + 1, flag + "=") == 0) {
      fromArguments = a.substr(flag.size() + 1);
    }
  }
  const std::optional<std::string>* candidates[] = {&fromArguments, &environmentUrl};
  for (const auto* candidate : candidates) {
    // An absent source is skipped silently; one that is present but unusable is logged below.
    if (!*candidate) continue;
    if (isWebUrl(**candidate)) return normaliseCoordinatorUrl(**candidate);
    console_log("Lumaphore: coordinator URL \"" + printable_line(without_userinfo(**candidate), kMaxShownUrlBytes) +
                "\" is not an http(s) URL; passed over");
  }
  return builtInCoordinatorUrl();
}

// The factories capture copies of the three pointers and not env, which lumaphoreMain moves away
// afterwards. The objects pointed to must outlive the pages, and each call builds a new page for
// its caller.
void setApplicationPages(AppEnv& env) {
  toolkit::Scheduler* scheduler = env.scheduler;
  toolkit::ProviderContainer* providers = env.providers;
  toolkit::Messenger* messenger = env.messenger;
  env.loginScreen = [scheduler, providers, messenger](std::function<void()> onSignedIn) -> QWidget* {
    return new LoginScreen(AuthEnv{scheduler, providers, messenger, {}}, std::move(onSignedIn));
  };
  env.settingsPage = [scheduler, providers, messenger]() -> QWidget* {
    return new SettingsScreen(SettingsEnv{scheduler, providers, messenger});
  };
}

EntryOptions processEntryOptions() {
  EntryOptions options;
  const QStringList arguments = QCoreApplication::arguments();
  // Starts at 1 because the first entry is the program's name.
  for (qsizetype i = 1; i < arguments.size(); ++i) options.arguments.push_back(arguments[i].toStdString());
  // A variable that is set but empty counts as not set.
  if (const char* url = std::getenv(kCoordinatorEnvironment); url != nullptr && url[0] != '\0') {
    options.environmentUrl = url;
  }
  return options;
}

// options is taken by value so that it lives in the coroutine across the wait below. host is only
// a pointer and must stay valid until the end.
toolkit::Task<void> lumaphoreMain(shell::UiHost* host, EntryOptions options) {
  // 1. The toolkit: the application's theme.
  if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    ui::applyLumaphoreTheme(*application);
  }
  // Set before the engine and the widgets start, so that whatever asks for the address later gets
  // the chosen one.
  setCoordinatorUrl(chooseCoordinatorUrl(options.arguments, options.environmentUrl));
  console_log("Lumaphore: coordinator " + printable_line(without_userinfo(coordinatorUrl()), kMaxShownUrlBytes));

  // 2, 3. The window is set up and shown once ready, without waiting here.
  prepareWindow(host->window);

  // 4. The engine.
  auto paths = options.engineLibraryPaths.empty() ? engine::default_engine_library_paths()
                                                  : std::move(options.engineLibraryPaths);
  auto starting = engine::EngineLib::instance().init(host->scheduler, std::move(paths));
  const auto started = co_await starting;
  if (!started.ok()) {
    console_log("Lumaphore: the engine could not be started: " + engine::to_string(started.error()));
    // The window stays without an application and run() stays empty, so runningApp and
    // runningProviders keep returning null.
    co_return;
  }

  // 5, 6. Licences and the process-wide services, once.
  ui::registerEngineThirdPartyLicenses();
  // The cursor gets its clock before installHostCursor puts it to work.
  hostCursor().setClock(&host->scheduler->clock());
  installDesktopKeyboardHandler(host->lifecycle);
  installClipboardSync(host->scheduler, host->lifecycle);
  installHostCursor();
  installStreamPreferencesSync();
  // Comes before the shell is built, whose first sign-in check goes through these reads.
  startStoredAccountReads(host->scheduler);

  // 7. The application in the window's content area.
  run() = std::make_unique<Run>();
  Run& r = *run();
  toolkit::Scheduler* scheduler = host->scheduler;
  // Points into the heap-allocated Run, so it is valid until endRun resets it.
  toolkit::ProviderContainer* providers = &r.providers;
  AppEnv env;
  // Assigns just the ViewerEnv part of env; the page factories are filled in by the next call.
  static_cast<ViewerEnv&>(env) = {scheduler, providers, host->messenger, host->textures, host->window, host->lifecycle, {}};
  setApplicationPages(env);
  QWidget* content = host->content;
  auto* layout = qobject_cast<QVBoxLayout*>(content->layout());
  if (layout == nullptr) {
    layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  // Created only if the content has none yet. Otherwise notices stays null and endRun leaves the
  // existing one alone.
  if (toolkit::SnackBars::of(content) == nullptr) r.notices = new toolkit::SnackBars(content->window(), *scheduler);
  r.app = new LumaphoreApp(std::move(env), content);
  layout->addWidget(r.app);
  r.app->show();
}

LumaphoreApp* runningApp() { return run() ? run()->app.data() : nullptr; }

toolkit::ProviderContainer* runningProviders() { return run() ? &run()->providers : nullptr; }

void stopSessionsAtQuit() {
  // The stop calls go into the engine, which may never have started if loading failed or the quit
  // came early.
  if (!engine::EngineLib::instance().initialised()) return;
  (void)engine::api::stopVideoSession();
  (void)engine::api::stopInputSession();
}

// The application goes before the providers it reads.
void endRun() {
  // A second call finds no Run and skips to the reads. Those are stopped outside the condition
  // because they begin before the Run is made.
  if (auto& r = run()) {
    delete r->app.data();
    delete r->notices.data();
    r.reset();
  }
  stopStoredAccountReads();
}

void resetEntryForTests() {
  endRun();
  // Forgets the chosen address, so the next test does not inherit it.
  setCoordinatorUrl(std::nullopt);
}

}  // namespace lumaphore::app

extern "C" void lumaphore_ui_main(lumaphore::shell::UiHost* host) {
  if (host == nullptr) return;
  // Registered before the start, so a quit while the engine is still loading is handled too.
  host->before_quit = [] {
    // Sessions stop while the widgets and providers still exist. The final wait for the reads is
    // bounded and its result is ignored, so a blocked keychain delays the quit but does not
    // prevent it.
    lumaphore::app::stopSessionsAtQuit();
    lumaphore::app::endRun();
    // Before the engine's quit and the program's end: no keychain read of
    // ours runs in the engine afterwards.
    (void)lumaphore::app::endStoredAccountReads(lumaphore::app::kStoredAccountReadWaitAtQuit);
  };
  (void)lumaphore::app::lumaphoreMain(host, lumaphore::app::processEntryOptions());
}
