#pragma once

// Sessions that record what they were asked and end when a test says so.
// Like the desktop sessions, a running one that is dropped or cancelled, or
// that is still running when its FakeWebAuthSessions goes, ends as cancelled.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumaphore/platform/web_auth/desktop.hpp"
#include "lumaphore/platform/web_auth/web_auth.hpp"

namespace lumaphore::platform::web_auth {

class FakeWebAuthSessions final : public WebAuthSessions {
 public:
  FakeWebAuthSessions() = default;
  ~FakeWebAuthSessions() override;
  FakeWebAuthSessions(const FakeWebAuthSessions&) = delete;
  FakeWebAuthSessions& operator=(const FakeWebAuthSessions&) = delete;

  struct Record {
    std::string url;
    std::string callback_scheme;
    // Kept until the session ends (then dropped, as the desktop sessions do).
    WebAuthCompletion completion;
    bool started = false;
    bool cancelled = false;
    bool destroyed = false;
    bool completed = false;
  };

  std::unique_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                         WebAuthCompletion completion) override;

  // The next start fails.
  bool fail_next_start = false;

  const std::vector<std::shared_ptr<Record>>& sessions() const { return sessions_; }
  // Ends session `index` with `outcome` (once).
  void complete(std::size_t index, WebAuthOutcome outcome);

 private:
  std::vector<std::shared_ptr<Record>> sessions_;
};

class FakeSchemeRegistrar final : public SchemeRegistrar {
 public:
  // Answers at once, unless `hold` is set: then the answer waits for release().
  void ensure_handler(const std::string& scheme, std::function<void(bool)> done) override;
  // Answers every held request.
  void release();
  std::vector<std::string> registered;
  bool fail = false;
  bool hold = false;
  int registrations = 0;
  std::vector<std::pair<std::string, std::function<void(bool)>>> held;
};

class FakeSignInNotice final : public SignInNotice {
 public:
  void show(std::function<void()> on_cancel) override {
    shown = true;
    shows++;
    cancel = std::move(on_cancel);
  }
  void hide() override {
    shown = false;
    cancel = nullptr;
  }
  bool shown = false;
  int shows = 0;
  std::function<void()> cancel;
};

}  // namespace lumaphore::platform::web_auth
