#pragma once

// A web sign-in session: the user signs in on a web page, which ends by
// redirecting to an address with the application's callback scheme; the
// session hands that address back.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaphore::platform::web_auth {

struct WebAuthError {
  enum class Kind { cancelled, failed };
  Kind kind = Kind::failed;
  // A description for the user, when the session has one.
  std::optional<std::string> description;
  bool operator==(const WebAuthError&) const = default;
};

// How a session ended: a callback address, an error, or (rarely) both.
struct WebAuthOutcome {
  std::optional<std::string> callback_url;
  std::optional<WebAuthError> error;
  bool operator==(const WebAuthOutcome&) const = default;
};

// Called once per session, on any thread.
using WebAuthCompletion = std::function<void(WebAuthOutcome)>;

class WebAuthSession {
 public:
  // A session that is dropped while it runs ends as cancelled.
  virtual ~WebAuthSession() = default;
  // Starts the sign-in; false when it could not be shown (then the
  // completion is never called). A sign-in whose window fails to show
  // after this answered true ends with a failure instead.
  virtual bool start() = 0;
  // Ends a running session as cancelled; nothing when it already ended.
  virtual void cancel() = 0;
};

class WebAuthSessions {
 public:
  virtual ~WebAuthSessions() = default;
  virtual std::unique_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                                 WebAuthCompletion completion) = 0;
};

// Whether `url` has the scheme `scheme`, letters compared without regard to case.
bool has_scheme(std::string_view url, std::string_view scheme);

}  // namespace lumaphore::platform::web_auth
