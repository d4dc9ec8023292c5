/*
 * Decides which full-window screen is shown, from the sign-in check and the connected flag, and
 * swaps it when either changes. A provider change only queues a rebuild; the rebuild works out the
 * wanted screen from the providers' current state, deletes the old widget and has build() make the
 * next one. The current widget, its kind and its error text are kept so that a change that alters
 * nothing visible leaves the screen alone. LumaphoreApp puts this shell at the root of a page
 * stack.
 */
#include "lumaphore/app/app_shell.hpp"

#include <QLocale>
#include <QVBoxLayout>

#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/features/devices/devices_screen.hpp"
#include "lumaphore/app/features/viewer/viewer_screen.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/toolkit/scheduler.hpp"
#include "lumaphore/ui/layout.hpp"
#include "lumaphore/ui/mark.hpp"
#include "lumaphore/ui/spinner.hpp"

namespace lumaphore::app {

namespace {
// The two status names repeat the object names set in statusPage, so change them together.
const char* shownName(AppShell::Shown shown) {
  switch (shown) {
    case AppShell::Shown::loading:
      return "app-loading";
    case AppShell::Shown::checkFailed:
      return "app-check-failed";
    case AppShell::Shown::signIn:
      return "sign-in";
    case AppShell::Shown::devices:
      return "devices";
    case AppShell::Shown::viewer:
      return "viewer";
  }
  return "";
}
}  // namespace

// Listens before the first rebuild, which runs directly rather than through the queue, so a screen
// exists once the constructor returns. The providers and the scheduler are used unchecked and must
// be set in env.
AppShell::AppShell(AppEnv env, QWidget* parent) : QWidget(parent), env_(std::move(env)) {
  setObjectName(QStringLiteral("app-shell"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto& providers = *env_.providers;
  subscriptions_.push_back(providers.get(authLoggedInProvider).listen([this] { scheduleRebuild(); }));
  subscriptions_.push_back(providers.get(sessionConnectedProvider).listen([this] { scheduleRebuild(); }));
  rebuild();
}

// A microtask still queued finds the flag false or gone and returns before it touches this object.
AppShell::~AppShell() { *alive_ = false; }

// Screens change after the current event: the change may come from inside
// the screen that goes (a tap, an answer it waited for).
void AppShell::scheduleRebuild() {
  // Several changes before the microtask runs collapse into one rebuild, which reads the state
  // afresh.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  std::weak_ptr<bool> alive = alive_;
  env_.scheduler->microtask([this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    // Cleared before the rebuild, so that a change raised while a screen is being built can queue
    // another pass.
    rebuildPending_ = false;
    rebuild();
  });
}

void AppShell::rebuild() {
  auto& providers = *env_.providers;
  const auto& check = providers.get(authLoggedInProvider).state();
  Shown next = Shown::loading;
  QString error;
  // An error wins over data, and with neither the page stays on loading. The connected flag counts
  // only when signed in: signed out but still connected gives the sign-in screen.
  if (check.has_error()) {
    next = Shown::checkFailed;
    error = QString::fromStdString(*check.error);
  } else if (check.has_data()) {
    if (!*check.data) {
      next = Shown::signIn;
    } else {
      next = providers.get(sessionConnectedProvider).value() ? Shown::viewer : Shown::devices;
    }
  }
  // The error text is compared too: a second failure with another message rebuilds the page, while
  // the same one keeps the widget and its state.
  if (current_ && next == shown_ && error == shownError_) return;
  // The screen swapped out goes now, with its timers and sessions.
  if (current_) {
    QWidget* old = current_;
    current_ = nullptr;
    layout()->removeWidget(old);
    delete old;
  }
  shown_ = next;
  shownError_ = error;
  QWidget* screen = build(next, error);
  screen->setProperty("shown", QString::fromLatin1(shownName(next)));
  current_ = screen;
  layout()->addWidget(screen);
  screen->show();
  // The rebuild made in the constructor runs before the shell is visible, so it leaves the focus
  // alone.
  if (isVisible()) screen->setFocus();
}

QWidget* AppShell::statusPage(bool failed, const QString& error) {
  QList<QWidget*> children;
  auto* mark = new ui::LumaphoreMark(110, failed);
  children.push_back(mark);
  if (failed) {
    children.push_back(new ui::LumoHeading(QStringLiteral("로그인 상태를 확인하지 못했어요"), error));
  } else {
    auto* spinner = new ui::ProgressSpinner(36, 4);
    children.push_back(spinner);
  }
  auto* body = new ui::LumoCenteredBody(children);
  if (auto* column = qobject_cast<QVBoxLayout*>(body->column()->layout())) {
    column->setSpacing(24);
    // While loading, both the mark and the spinner are centred. After a failure the last child is
    // the heading, which is left unaligned so that it keeps the column's full width.
    for (auto* child : children)
      if (child != children.back() || !failed) column->setAlignment(child, Qt::AlignHCenter);
  }
  auto* page = new ui::LumoScaffold(std::nullopt, {}, body, 0);
  page->setObjectName(failed ? QStringLiteral("app-check-failed") : QStringLiteral("app-loading"));
  return page;
}

QWidget* AppShell::build(Shown what, const QString& error) {
  auto* providers = env_.providers;
  switch (what) {
    case Shown::loading:
      return statusPage(false, {});
    case Shown::checkFailed:
      return statusPage(true, error);
    case Shown::signIn: {
      // Captures the container and not the shell, so the callback does not depend on this widget.
      // Invalidating the check leads back through the listener to scheduleRebuild.
      auto onSignedIn = [providers] { providers->get(authLoggedInProvider).invalidate(); };
      if (env_.loginScreen) return env_.loginScreen(onSignedIn);
      return statusPage(false, {});
    }
    case Shown::devices: {
      DevicesEnv devices{env_.scheduler, providers, env_.lifecycle, env_.settingsPage};
      return new DevicesScreen(devices, [providers] { providers->get(sessionConnectedProvider).set(false); });
    }
    case Shown::viewer: {
      return new ViewerShell(static_cast<const ViewerEnv&>(env_));
    }
  }
  return statusPage(false, {});
}

LumaphoreApp::LumaphoreApp(AppEnv env, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("lumaphore-app"));
  // The default locale is process-wide and is set before the shell is built, because QLocale
  // objects made earlier keep the previous default.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  pages_ = new toolkit::PageStack;
  layout->addWidget(pages_);
  shell_ = new AppShell(std::move(env));
  pages_->set_root(shell_);
}

}  // namespace lumaphore::app
