#include "lumaphore/platform/web_auth/desktop.hpp"

#include <cctype>

#include "lumaphore/base/clear_text_url.hpp"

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

// The sign-in page is a web page: https, or plain http to a loopback host
// only (the local development coordinator), the rule every coordinator
// address follows. Anything else (a file, another program's scheme) is not
// opened.
bool is_web_address(std::string_view url) {
  return (has_scheme(url, "https") || has_scheme(url, "http")) &&
         url.find_first_of(" \t\r\n") == std::string_view::npos && check_coordinator_url(url).ok();
}

class DesktopSession;

// What a session ends with when the browser could not be asked after the
// scheme handler was set up (the same text as a refused start answers).
constexpr std::string_view kCouldNotOpen = "could not open the sign-in window";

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
    state_ = State::registering;
    core_->pending = this;
    starting_ = true;
    // The browser opens once the desktop knows where the page's final
    // redirect goes. A failure leaves whatever handler the desktop already
    // has; the sign-in can still come back through it.
    std::weak_ptr<void> alive = alive_;
    core_->registrar.ensure_handler(kCallbackScheme, [this, alive](bool) {
      if (!alive.expired()) open_browser();
    });
    starting_ = false;
    if (state_ == State::refused) {
      state_ = State::done;
      if (core_->pending == this) core_->pending = nullptr;
      return false;
    }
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
  // Whether the browser has the page (a callback can only come after that).
  bool waiting_for_callback() const { return state_ == State::running; }

  void finish(WebAuthOutcome outcome) {
    if (state_ != State::registering && state_ != State::running) return;
    state_ = State::done;
    if (core_->pending == this) core_->pending = nullptr;
    timer_.cancel();
    core_->notice.hide();
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(outcome));
  }

 private:
  void open_browser() {
    if (state_ != State::registering) return;  // ended meanwhile
    if (core_->opener.open(url_)) {
      state_ = State::running;
      return;
    }
    if (starting_) {
      state_ = State::refused;  // start() answers false
      return;
    }
    finish({std::nullopt, WebAuthError{WebAuthError::Kind::failed, std::string(kCouldNotOpen)}});
  }

  // registering: waiting for the scheme handler, the browser not yet asked;
  // refused: the browser could not be asked while start() ran.
  enum class State { idle, registering, running, refused, done };
  std::shared_ptr<DesktopWebAuthSessions::Core> core_;
  std::string url_;
  std::string scheme_;
  WebAuthCompletion completion_;
  State state_ = State::idle;
  bool starting_ = false;
  toolkit::Timer timer_;
  // Expires with the session: the registrar's answer may come after it went.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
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
  if (session == nullptr || !session->waiting_for_callback() || !has_scheme(url, session->scheme())) return false;
  session->finish({url, std::nullopt});
  return true;
}

bool DesktopWebAuthSessions::pending() const { return core_->pending != nullptr; }

}  // namespace lumaphore::platform::web_auth
