#pragma once

// The three ways to sign in. Each answers true once the account's tokens
// are stored, false when the user gave up (closed the web window, cancelled
// the pairing dialog), or the error's text.

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lumaphore/app/engine/types.hpp"
#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

class QLabel;
class QPushButton;

namespace lumaphore::toolkit {
class Messenger;
}

namespace lumaphore::app {

using SignInOutcome = Result<bool, std::string>;

// The shell's web sign-in channel.
inline constexpr const char* kWebAuthChannel = "lumaphore/web_auth";

toolkit::Task<SignInOutcome> signInWithAppleInBrowser(toolkit::Messenger* messenger, std::string coordinatorUrl);
toolkit::Task<SignInOutcome> signInWithGoogleInBrowser(toolkit::Messenger* messenger, std::string coordinatorUrl);
// Shows the pairing dialog over `context`'s window; a dialog closed without
// an answer counts as false.
toolkit::Task<SignInOutcome> signInWithPairingCode(QWidget* context, toolkit::Scheduler* scheduler,
                                                   std::string coordinatorUrl, std::string deviceName);

// The pairing dialog's content: fetches a code, shows it and asks every
// 2 s whether another device approved it.
class PairCodeDialog : public QWidget {
 public:
  static constexpr toolkit::Duration kPollInterval = std::chrono::seconds(2);

  PairCodeDialog(toolkit::Scheduler& scheduler, std::string coordinatorUrl, std::string deviceName,
                 std::function<void(bool)> close, QWidget* parent = nullptr);
  ~PairCodeDialog() override;

  // Fetches a new code (also what "새 코드" does).
  void start();
  // Stops polling and closes the dialog with `approved`.
  void finish(bool approved);

  const std::optional<engine::PairTicketDto>& ticket() const { return ticket_; }
  QString errorText() const;
  bool polling() const { return timer_.is_active(); }

 private:
  toolkit::Task<void> fetch(std::uint64_t generation);
  toolkit::Task<void> check(engine::PairTicketDto ticket, std::uint64_t generation);
  void refresh();

  toolkit::Scheduler& scheduler_;
  std::string coordinatorUrl_;
  std::string deviceName_;
  std::function<void(bool)> close_;
  std::optional<engine::PairTicketDto> ticket_;
  std::optional<QString> error_;
  toolkit::Timer timer_;
  bool checking_ = false;
  bool closed_ = false;
  std::uint64_t generation_ = 0;
  QLabel* code_;
  QWidget* progress_;
  QLabel* errorLabel_;
  QPushButton* newCode_;
};

}  // namespace lumaphore::app
