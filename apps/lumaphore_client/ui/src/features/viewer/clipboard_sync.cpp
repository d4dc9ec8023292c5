/*
 * Carries clipboard text between this machine and the host. Local text leaves through pushLocal()
 * and host text enters through onHostClipboard(); both record it in lastText_, so text that just
 * crossed is not sent again. Reading, writing, sending and the enabled check are injected
 * functions, which clipboardSync() binds to Qt and the engine for one shared instance.
 * installClipboardSync() connects that instance to the host stream, session activity and app
 * resume.
 */
#include "lumaphore/app/features/viewer/clipboard_sync.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/engine/api/input.hpp"

namespace lumaphore::app {

ClipboardSync::ClipboardSync(Functions functions) : f_(std::move(functions)) {}
// Suspended coroutines hold a weak pointer to this flag and test it after an await to learn that
// the object is gone.
ClipboardSync::~ClipboardSync() { *alive_ = false; }

// Yields true when text was sent, false when there was nothing new to send, and an error when
// sending failed.
toolkit::Task<Result<bool, std::string>> ClipboardSync::pushLocal() {
  auto text = f_.readLocal ? f_.readLocal() : std::nullopt;
  if (!text || text->empty() || text == lastText_) co_return Result<bool, std::string>(false);
  std::weak_ptr<bool> alive = alive_;
  auto pending = f_.sendToHost(*text);
  auto sent = co_await pending;
  if (!sent.ok()) co_return Result<bool, std::string>(Err(sent.error()));
  // Recorded only after success, so a failed text still counts as new on the next try.
  if (auto a = alive.lock(); a && *a) lastText_ = *text;
  co_return Result<bool, std::string>(true);
}

// An unset isEnabled counts as enabled.
toolkit::Task<Result<bool, std::string>> ClipboardSync::pushLocalIfEnabled() {
  if (f_.isEnabled && !f_.isEnabled()) co_return Result<bool, std::string>(false);
  auto pending = pushLocal();
  co_return co_await pending;
}

void ClipboardSync::onHostClipboard(const std::string& text) {
  if (f_.isEnabled && !f_.isEnabled()) return;
  // If the host sends "abc" and the next push reads "abc" locally, pushLocal() finds them equal
  // and returns false.
  lastText_ = text;
  if (f_.writeLocal) f_.writeLocal(text);
}

// Retries only after errors; a push with nothing to send also ends the loop, as does an inactive
// session. 15 attempts wait at most 14 times, and a single attempt never uses the scheduler.
toolkit::Task<void> ClipboardSync::pushQuietly(toolkit::Scheduler* scheduler, int attempts) {
  std::weak_ptr<bool> alive = alive_;
  for (int i = 0; i < attempts && desktopSessionActive().value(); ++i) {
    auto pending = pushLocalIfEnabled();
    auto r = co_await pending;
    if (auto a = alive.lock(); !a || !*a) co_return;
    if (r.ok()) co_return;
    console_log("clipboard push skipped: " + r.error());
    if (i + 1 < attempts) {
      auto delay = scheduler->delay(kRetryDelay);
      co_await delay;
    }
  }
}

ClipboardSync& clipboardSync() {
  static ClipboardSync sync({
      .readLocal = []() -> std::optional<std::string> {
        auto* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return std::nullopt;
        const QString text = clipboard->text();
        if (text.isNull()) return std::nullopt;
        return text.toStdString();
      },
      .writeLocal =
          [](const std::string& text) {
            if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
          },
      .sendToHost =
          [](const std::string& text) {
            toolkit::Promise<Result<void, std::string>> promise;
            // The future must be taken before the promise moves into the callback, which completes
            // it later.
            auto future = promise.future();
            engine::api::sendClipboard({.text = text}).then(
                [p = std::make_shared<toolkit::Promise<Result<void, std::string>>>(std::move(promise))](
                    const engine::EngineResult<void>& r) {
                  if (r.ok()) {
                    p->complete(Result<void, std::string>());
                  } else {
                    p->complete(Result<void, std::string>(Err(engine::to_string(r.error()))));
                  }
                });
            return future;
          },
      .isEnabled = [] { return clipboardSyncEnabled().value(); },
  });
  return sync;
}

namespace {
struct InstalledClipboardSync {
  bool stream = false;
  bool lifecycle = false;
  toolkit::Subscription host;
  toolkit::Subscription session;
  toolkit::Subscription resume;
};
InstalledClipboardSync& installed_clipboard_sync() {
  static InstalledClipboardSync i;
  return i;
}
}  // namespace

// Repeated calls register the host and lifecycle listeners once but set the session observer anew.
// The resume listener thus keeps the scheduler of the call that registered it. With a null
// lifecycle its flag stays unset, so a later call can still add it.
void installClipboardSync(toolkit::Scheduler* scheduler, toolkit::AppLifecycle* lifecycle) {
  auto& i = installed_clipboard_sync();
  (void)clipboardSyncEnabled();  // read from its marker; changes are persisted by the notifier
  if (!i.stream) {
    i.stream = true;
    i.host = engine::api::hostClipboardStream().listen([](const std::string& text) { clipboardSync().onHostClipboard(text); });
  }
  i.session = desktopSessionActive().observe([scheduler](bool active) {
    if (active) (void)clipboardSync().pushQuietly(scheduler, 15);
  });
  if (lifecycle && !i.lifecycle) {
    i.lifecycle = true;
    i.resume = lifecycle->listen([scheduler](toolkit::LifecycleState s) {
      if (s == toolkit::LifecycleState::resumed && desktopSessionActive().value())
        (void)clipboardSync().pushQuietly(scheduler, 1);
    });
  }
}

// Clearing the flags lets the next install register again. The shared instance and its lastText_
// remain.
void resetClipboardSyncForTests() {
  auto& i = installed_clipboard_sync();
  i.host.reset();
  i.session.reset();
  i.resume.reset();
  i.stream = false;
  i.lifecycle = false;
}

}  // namespace lumaphore::app
