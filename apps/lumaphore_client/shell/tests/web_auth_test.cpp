/*
 * Drives the web sign-in plug-in through its method channel, with fake sessions in place of a real
 * sign-in window, and checks what the caller gets back. An "authenticate" call starts a session,
 * its future stays open until that session completes, and the outcome becomes the call's response.
 * Answers travel through the scheduler, so a test has to run the microtasks before it looks at a
 * future. The later tests let the plug-in go while a sign-in is running and check that the call is
 * still answered.
 */
#include <gtest/gtest.h>

#include "lumaphore/platform/web_auth/fake.hpp"
#include "support.hpp"
#include "web_auth_plugin.hpp"

namespace lumaphore::shell {
namespace {

using platform::web_auth::WebAuthError;
using platform::web_auth::WebAuthOutcome;
using testing::map;
using toolkit::MethodError;
using toolkit::Value;

// The smallest argument map the plug-in accepts: both entries are strings and the URL parses. The
// bad-argument cases below each break one of these conditions.
const Value kGoodArguments = map({{"url", "https://coordinator.example/auth/start?state=s"},
                                  {"callbackScheme", "lumaphore-client"}});

// The plug-in is built from the sessions and the scheduler, so both members have to be declared
// above it.
struct WebAuth : ::testing::Test {
  testing::Channels channels;
  platform::web_auth::FakeWebAuthSessions sessions;
  std::shared_ptr<WebAuthPlugin> plugin = std::make_shared<WebAuthPlugin>(sessions, channels.scheduler);

  void SetUp() override {
    // The handler captures its own shared_ptr, so the plug-in lives until both this handler and
    // the fixture's member have let go of it.
    toolkit::MethodChannel(channels.messenger, kWebAuthChannel)
        .set_handler([p = plugin](const toolkit::MethodCall& call, toolkit::MethodResult result) {
          p->handle(call, result);
        });
  }
  // Returns the future rather than the response, because a valid call is still unanswered here.
  // Rejected arguments and a failed start are already answered once the microtasks have run.
  toolkit::Future<toolkit::MethodResponse> authenticate(Value arguments = kGoodArguments) {
    auto answer = channels.send(kWebAuthChannel, "authenticate", std::move(arguments));
    channels.scheduler.run_microtasks();
    return answer;
  }
  // `index` is the session's place in the order of creation, from 0. Completing a session only
  // queues the answer, so the microtasks run before the caller checks it.
  void finish(std::size_t index, WebAuthOutcome outcome) {
    sessions.complete(index, std::move(outcome));
    channels.scheduler.run_microtasks();
  }
};

TEST_F(WebAuth, BadArgumentsAreNotImplemented) {
  // In order: no arguments, a bare string instead of a map, a missing scheme, a missing URL, a
  // number as URL, a boolean as scheme, and a URL with a space in it.
  const Value cases[] = {
      Value(),
      Value("https://x.example/"),
      map({{"url", "https://x.example/"}}),
      map({{"callbackScheme", "lumaphore-client"}}),
      map({{"url", std::int64_t{7}}, {"callbackScheme", "lumaphore-client"}}),
      map({{"url", "https://x.example/"}, {"callbackScheme", false}}),
      map({{"url", "ht tp://bad"}, {"callbackScheme", "lumaphore-client"}}),
  };
  for (const auto& arguments : cases) {
    auto answer = authenticate(arguments);
    ASSERT_TRUE(answer.is_ready());
    ASSERT_FALSE(answer.value().ok());
    EXPECT_TRUE(answer.value().error().is_not_implemented());
  }
  // Arguments are checked before a session is made, so none of the seven calls leaves one behind.
  EXPECT_TRUE(sessions.sessions().empty());
  auto other = channels.call(kWebAuthChannel, "cancel");
  EXPECT_TRUE(!other.ok() && other.error().is_not_implemented());
}

TEST_F(WebAuth, OutcomesAsAnswers) {
  struct Case {
    const char* name;
    WebAuthOutcome outcome;
    toolkit::MethodResponse expected;
  };
  // A callback URL wins even when an error comes with it. Without a URL, a cancelled sign-in is a
  // success with a null value, and the rest is a "web_auth" error whose message is absent when the
  // session gave none.
  const Case cases[] = {
      {"callback", {"lumaphore-client://cb?code=x", std::nullopt}, Value("lumaphore-client://cb?code=x")},
      {"cancelled", {std::nullopt, WebAuthError{WebAuthError::Kind::cancelled, std::nullopt}}, Value()},
      {"url and error", {"lumaphore-client://cb?code=y", WebAuthError{WebAuthError::Kind::failed, "boom"}},
       Value("lumaphore-client://cb?code=y")},
      {"failure", {std::nullopt, WebAuthError{WebAuthError::Kind::failed, "The page could not load"}},
       Err(MethodError{"web_auth", std::string("The page could not load"), Value()})},
      {"nothing at all", {std::nullopt, std::nullopt}, Err(MethodError{"web_auth", std::nullopt, Value()})},
  };
  // Ended sessions stay in the fake's list, so the third case finds its session at index 2 and
  // expects a size of 3.
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = authenticate();
    ASSERT_EQ(sessions.sessions().size(), index + 1);
    EXPECT_EQ(sessions.sessions()[index]->url, "https://coordinator.example/auth/start?state=s");
    EXPECT_EQ(sessions.sessions()[index]->callback_scheme, "lumaphore-client");
    EXPECT_TRUE(sessions.sessions()[index]->started);
    EXPECT_FALSE(answer.is_ready());
    finish(index, c.outcome);
    ASSERT_TRUE(answer.is_ready());
    EXPECT_EQ(answer.value().ok(), c.expected.ok());
    if (c.expected.ok()) {
      EXPECT_EQ(*answer.value(), *c.expected);
    } else {
      EXPECT_EQ(answer.value().error(), c.expected.error());
    }
    EXPECT_FALSE(plugin->has_session());
    EXPECT_TRUE(sessions.sessions()[index]->destroyed);
    ++index;
  }
}

TEST_F(WebAuth, StartFailureIsAnError) {
  // Has to be set before the call, since the session is started while authenticate() runs.
  sessions.fail_next_start = true;
  auto answer = authenticate();
  ASSERT_TRUE(answer.is_ready());
  ASSERT_FALSE(answer.value().ok());
  EXPECT_EQ(answer.value().error(),
            (MethodError{"web_auth", std::string("could not open the sign-in window"), Value()}));
  EXPECT_FALSE(plugin->has_session());
}

TEST_F(WebAuth, ASecondSignInAnswersTheFirstAsCancelled) {
  auto first = authenticate();
  // Starting the second sign-in cancels session 0 and answers its call with null, the same answer
  // as when the user cancels.
  auto second = authenticate();
  ASSERT_TRUE(first.is_ready());
  ASSERT_TRUE(first.value().ok());
  EXPECT_EQ(*first.value(), Value());
  EXPECT_TRUE(sessions.sessions()[0]->cancelled);
  EXPECT_FALSE(second.is_ready());
  // The first session's late completion leaves the second alone.
  EXPECT_TRUE(plugin->has_session());
  finish(1, {"lumaphore-client://cb?code=2", std::nullopt});
  ASSERT_TRUE(second.is_ready());
  EXPECT_EQ(*second.value(), Value("lumaphore-client://cb?code=2"));
  // Answered exactly once each: a further completion changes nothing.
  finish(0, {"lumaphore-client://late", std::nullopt});
  EXPECT_EQ(*first.value(), Value());
}

TEST_F(WebAuth, ACallbackAfterThePluginWentAwayStillAnswers) {
  auto answer = authenticate();
  // The handler holds a reference to the plug-in too. Without removing it, the reset below would
  // not let the plug-in go and the test would prove nothing.
  channels.messenger.set_handler(kWebAuthChannel, {});
  // The sign-in keeps running (as a system sign-in window stays open)
  // while the plug-in goes: it is neither cancelled nor dropped.
  plugin.reset();
  EXPECT_FALSE(sessions.sessions()[0]->cancelled);
  EXPECT_FALSE(sessions.sessions()[0]->destroyed);
  // Gives anything queued by the plug-in's going a chance to run, so the check below shows that
  // the call really is still open.
  channels.scheduler.run_microtasks();
  EXPECT_FALSE(answer.is_ready());
  finish(0, {"lumaphore-client://cb?code=z", std::nullopt});
  ASSERT_TRUE(answer.is_ready());
  ASSERT_TRUE(answer.value().ok());
  EXPECT_EQ(*answer.value(), Value("lumaphore-client://cb?code=z"));
  // Once it ended, the session goes.
  EXPECT_TRUE(sessions.sessions()[0]->destroyed);
}

// Quit: the plug-in goes, then the sessions' owner, with a sign-in still
// running. The call is answered as cancelled and the session goes too.
TEST(WebAuthAtQuit, ASessionThatOutlivedThePluginEndsWithItsOwner) {
  testing::Channels channels;
  // The record is shared and, like the future, declared outside the block, so both can be examined
  // after the sessions are gone.
  std::shared_ptr<platform::web_auth::FakeWebAuthSessions::Record> record;
  toolkit::Future<toolkit::MethodResponse> answer;
  {
    platform::web_auth::FakeWebAuthSessions sessions;
    auto plugin = std::make_shared<WebAuthPlugin>(sessions, channels.scheduler);
    toolkit::MethodChannel(channels.messenger, kWebAuthChannel)
        .set_handler([p = plugin](const toolkit::MethodCall& call, toolkit::MethodResult result) {
          p->handle(call, result);
        });
    answer = channels.send(kWebAuthChannel, "authenticate", kGoodArguments);
    channels.scheduler.run_microtasks();
    ASSERT_EQ(sessions.sessions().size(), 1u);
    record = sessions.sessions()[0];
    channels.messenger.set_handler(kWebAuthChannel, {});
    plugin.reset();
    EXPECT_FALSE(record->destroyed);
  }
  // Leaving the block destroyed the sessions, which completed the running one. The answer itself
  // arrives with the microtasks below.
  EXPECT_TRUE(record->completed);
  channels.scheduler.run_microtasks();
  ASSERT_TRUE(answer.is_ready());
  ASSERT_TRUE(answer.value().ok());
  EXPECT_EQ(*answer.value(), Value());
  EXPECT_TRUE(record->destroyed);
}

// The desktop sessions (browser, scheme handler, callback from a second
// instance) behind the plug-in: the callback that comes after the plug-in
// went still answers the call.
TEST(WebAuthOnTheDesktop, ACallbackAfterThePluginWentAwayStillAnswers) {
  testing::Channels channels;
  platform::url_opener::FakeUrlOpener opener;
  platform::web_auth::FakeSchemeRegistrar registrar;
  platform::web_auth::FakeSignInNotice notice;
  // Takes the three fakes above, so they are declared first and outlive it.
  platform::web_auth::DesktopWebAuthSessions sessions(opener, registrar, notice, channels.scheduler);
  auto plugin = std::make_shared<WebAuthPlugin>(sessions, channels.scheduler);
  toolkit::MethodChannel(channels.messenger, kWebAuthChannel)
      .set_handler([p = plugin](const toolkit::MethodCall& call, toolkit::MethodResult result) {
        p->handle(call, result);
      });
  auto answer = channels.send(kWebAuthChannel, "authenticate", kGoodArguments);
  channels.scheduler.run_microtasks();
  ASSERT_TRUE(sessions.pending());
  channels.messenger.set_handler(kWebAuthChannel, {});
  plugin.reset();
  channels.scheduler.run_microtasks();
  // Without its plug-in the sign-in is still pending, its notice still shown and the call open.
  EXPECT_FALSE(answer.is_ready());
  EXPECT_TRUE(sessions.pending());
  EXPECT_TRUE(notice.shown);
  // The URL uses the scheme given in kGoodArguments, and the pending session accepts it.
  ASSERT_TRUE(sessions.deliver_callback("lumaphore-client://cb?code=late"));
  channels.scheduler.run_microtasks();
  ASSERT_TRUE(answer.is_ready());
  ASSERT_TRUE(answer.value().ok());
  EXPECT_EQ(*answer.value(), Value("lumaphore-client://cb?code=late"));
  EXPECT_FALSE(notice.shown);
}

}  // namespace
}  // namespace lumaphore::shell
