#include "lumaphore/platform/web_auth/desktop.hpp"

#include <cctype>

namespace lumaphore::platform::web_auth {

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (scheme.empty() || url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const auto a = static_cast<unsigned char>(url[i]);
    const auto b = static_cast<unsigned char>(scheme[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

namespace {

// The sign-in page is a web page: http (the local development coordinator)
// or https. Anything else (a file, another program's scheme) is not opened.
bool is_web_address(std::string_view url) {
  return (has_scheme(url, "https") || has_scheme(url, "http")) && url.find_first_of(" \t\r\n") == std::string_view::npos;
}

class DesktopSession;

}  // namespace

struct DesktopWebAuthSessions::Core {
  url_opener::UrlOpener& opener;
  SchemeRegistrar& registrar;
  SignInNotice& notice;
  toolkit::Scheduler& scheduler;
  toolkit::Duration timeout;
  DesktopSession* pending = nullptr;

  void cancel_pending();
};

namespace {

class DesktopSession final : public WebAuthSession {
 public:
  DesktopSession(std::shared_ptr<DesktopWebAuthSessions::Core> core, std::string url, std::string scheme,
                 WebAuthCompletion completion)
      : core_(std::move(core)), url_(std::move(url)), scheme_(std::move(scheme)), completion_(std::move(completion)) {}

  ~DesktopSession() override { cancel(); }

  bool start() override {
    if (state_ != State::idle) return false;
    // Only this program's own scheme is registered and handed back: a
    // caller must not make this program the handler of another scheme.
    if (!has_scheme(scheme_ + ":", kCallbackScheme) || !is_web_address(url_)) return false;
    if (core_->pending != nullptr) core_->cancel_pending();
    if (!core_->registrar.is_registered(kCallbackScheme)) {
      // A failure leaves whatever handler the desktop already has; the
      // sign-in can still come back through it.
      (void)core_->registrar.register_handler(kCallbackScheme);
    }
    if (!core_->opener.open(url_)) return false;
    state_ = State::running;
    core_->pending = this;
    std::weak_ptr<DesktopWebAuthSessions::Core> weak = core_;
    timer_ = core_->scheduler.one_shot(core_->timeout, [weak] {
      if (auto core = weak.lock()) core->cancel_pending();
    });
    core_->notice.show([weak] {
      if (auto core = weak.lock()) core->cancel_pending();
    });
    return true;
  }

  void cancel() override { finish({std::nullopt, WebAuthError{WebAuthError::Kind::cancelled, std::nullopt}}); }

  const std::string& scheme() const { return scheme_; }

  void finish(WebAuthOutcome outcome) {
    if (state_ != State::running) return;
    state_ = State::done;
    if (core_->pending == this) core_->pending = nullptr;
    timer_.cancel();
    core_->notice.hide();
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(outcome));
  }

 private:
  enum class State { idle, running, done };
  std::shared_ptr<DesktopWebAuthSessions::Core> core_;
  std::string url_;
  std::string scheme_;
  WebAuthCompletion completion_;
  State state_ = State::idle;
  toolkit::Timer timer_;
};

}  // namespace

void DesktopWebAuthSessions::Core::cancel_pending() {
  if (pending != nullptr) pending->cancel();
}

DesktopWebAuthSessions::DesktopWebAuthSessions(url_opener::UrlOpener& opener, SchemeRegistrar& registrar,
                                               SignInNotice& notice, toolkit::Scheduler& scheduler,
                                               toolkit::Duration timeout)
    : core_(std::make_shared<Core>(Core{opener, registrar, notice, scheduler, timeout})) {}

DesktopWebAuthSessions::~DesktopWebAuthSessions() { core_->cancel_pending(); }

std::unique_ptr<WebAuthSession> DesktopWebAuthSessions::create(std::string url, std::string callback_scheme,
                                                               WebAuthCompletion completion) {
  return std::make_unique<DesktopSession>(core_, std::move(url), std::move(callback_scheme), std::move(completion));
}

bool DesktopWebAuthSessions::deliver_callback(const std::string& url) {
  if (url.size() > kMaxCallbackUrl) return false;
  auto* session = core_->pending;
  if (session == nullptr || !has_scheme(url, session->scheme())) return false;
  session->finish({url, std::nullopt});
  return true;
}

bool DesktopWebAuthSessions::pending() const { return core_->pending != nullptr; }

}  // namespace lumaphore::platform::web_auth
