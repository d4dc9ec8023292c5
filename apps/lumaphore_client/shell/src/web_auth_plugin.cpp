/*
 * Answers sign-in calls arriving on a method channel by running a web session and turning its
 * outcome into a result. The arguments are checked first, then the session is started, and its
 * completion posts to the main scheduler, where the session is released and the call answered. A
 * generation number ties each completion to the session it was made for.
 */
#include "web_auth_plugin.hpp"

#include <boost/url/parse.hpp>

namespace lumaphore::shell {

namespace {

using platform::web_auth::WebAuthError;
using platform::web_auth::WebAuthOutcome;

void answer(const toolkit::MethodResult& result, const WebAuthOutcome& outcome) {
  if (outcome.callback_url) {
    result.success(*outcome.callback_url);
  } else if (outcome.error && outcome.error->kind == WebAuthError::Kind::cancelled) {
    result.success();
  } else {
    std::optional<std::string> message;
    if (outcome.error) message = outcome.error->description;
    result.error("web_auth", message);
  }
}

}  // namespace

WebAuthPlugin::~WebAuthPlugin() {
  // The completion shares this slot, so a session moved there stays alive until the completion's
  // posted task empties it.
  if (session_ && orphan_) *orphan_ = std::move(session_);
}

void WebAuthPlugin::handle(const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
  if (call.method != "authenticate") {
    result.not_implemented();
    return;
  }
  const toolkit::Value* url = call.arguments.find("url");
  const toolkit::Value* scheme = call.arguments.find("callbackScheme");
  const std::string* url_text = url != nullptr ? url->as_text() : nullptr;
  const std::string* scheme_text = scheme != nullptr ? scheme->as_text() : nullptr;
  if (url_text == nullptr || scheme_text == nullptr || !boost::urls::parse_uri_reference(*url_text)) {
    result.not_implemented();
    return;
  }
  authenticate(*url_text, *scheme_text, result);
}

void WebAuthPlugin::authenticate(const std::string& url, const std::string& scheme,
                                 const toolkit::MethodResult& result) {
  // One sign-in at a time: the one pending is answered as cancelled first.
  if (auto earlier = std::move(session_)) earlier->cancel();
  orphan_.reset();

  const std::uint64_t generation = ++generation_;
  std::weak_ptr<WebAuthPlugin> weak = weak_from_this();
  toolkit::Scheduler* main = &main_;
  auto orphan = std::make_shared<Orphan>();
  auto completion = [weak, main, result, generation, orphan](WebAuthOutcome outcome) {
    // Posted so that the session is not destroyed from inside its own callback. The scheduler is
    // held as a plain pointer and must outlive the session.
    main->post([weak, result, generation, orphan, outcome = std::move(outcome)] {
      if (auto plugin = weak.lock()) {
        // A replaced session may complete late: once call 2 has replaced call 1, generation 1 no
        // longer matches and the newer session is kept, while call 1 still gets its answer.
        if (plugin->generation_ == generation) plugin->session_.reset();
      }
      // A session that outlived the plug-in has ended: it goes now.
      orphan->reset();
      answer(result, outcome);
    });
  };
  session_ = sessions_.create(url, scheme, std::move(completion));
  if (!session_->start()) {
    session_.reset();
    result.error("web_auth", std::string("could not open the sign-in window"));
    return;
  }
  orphan_ = std::move(orphan);
}

}  // namespace lumaphore::shell
