#pragma once

// Clipboard text in both directions between this computer and the host,
// with an echo guard: the last text sent to or received from the host is
// not sent again.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

namespace lumaphore::app {

class ClipboardSync {
 public:
  struct Functions {
    std::function<std::optional<std::string>()> readLocal;
    std::function<void(const std::string&)> writeLocal;
    std::function<toolkit::Future<Result<void, std::string>>(const std::string&)> sendToHost;
    std::function<bool()> isEnabled;
  };
  // Wait between the tries of a quiet push.
  static constexpr toolkit::Duration kRetryDelay = std::chrono::seconds(1);

  explicit ClipboardSync(Functions functions);
  ~ClipboardSync();

  // Sends the local text when it is new: true when sent, false when there
  // was nothing new; the send's error otherwise.
  toolkit::Task<Result<bool, std::string>> pushLocal();
  toolkit::Task<Result<bool, std::string>> pushLocalIfEnabled();
  // Writes the host's text locally (dropped while the sync is off).
  void onHostClipboard(const std::string& text);
  // Up to `attempts` tries, 1 s apart, while desktopSessionActive stays true.
  toolkit::Task<void> pushQuietly(toolkit::Scheduler* scheduler, int attempts = 1);

  const std::optional<std::string>& lastText() const { return lastText_; }

 private:
  Functions f_;
  std::optional<std::string> lastText_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process's clipboard sync on the system clipboard and the engine.
ClipboardSync& clipboardSync();

// Reads the switch, persists its changes, listens to the host's clipboard
// stream (once), pushes on session start (15 tries) and on resume (1 try).
void installClipboardSync(toolkit::Scheduler* scheduler, toolkit::AppLifecycle* lifecycle);
// Test support.
void resetClipboardSyncForTests();

}  // namespace lumaphore::app
