#pragma once

// The channel "lumaphore/web_auth": runs a web sign-in session and answers
// with the callback address, null when the user cancelled, or an error.

#include <cstdint>
#include <memory>

#include "lumaphore/platform/web_auth/web_auth.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

namespace lumaphore::shell {

inline constexpr const char* kWebAuthChannel = "lumaphore/web_auth";

class WebAuthPlugin : public std::enable_shared_from_this<WebAuthPlugin> {
 public:
  WebAuthPlugin(platform::web_auth::WebAuthSessions& sessions, toolkit::Scheduler& main)
      : sessions_(sessions), main_(main) {}
  // A sign-in still running when the plug-in goes keeps running (as a
  // system sign-in window stays open): its completion still answers its call.
  ~WebAuthPlugin();
  WebAuthPlugin(const WebAuthPlugin&) = delete;
  WebAuthPlugin& operator=(const WebAuthPlugin&) = delete;
  void handle(const toolkit::MethodCall& call, const toolkit::MethodResult& result);
  bool has_session() const { return session_ != nullptr; }

 private:
  void authenticate(const std::string& url, const std::string& scheme, const toolkit::MethodResult& result);

  // Owner of a session that outlived the plug-in: empty until then. The
  // session's completion holds it and empties it once the session ended.
  using Orphan = std::unique_ptr<platform::web_auth::WebAuthSession>;

  platform::web_auth::WebAuthSessions& sessions_;
  toolkit::Scheduler& main_;
  std::unique_ptr<platform::web_auth::WebAuthSession> session_;
  std::shared_ptr<Orphan> orphan_;
  std::uint64_t generation_ = 0;
};

}  // namespace lumaphore::shell
