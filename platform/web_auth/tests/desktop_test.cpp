/*
 * Checks the desktop sign-in flow against fakes for the browser, the scheme registrar, the notice
 * and the clock. A session's start() checks the address and scheme, has the scheme registered,
 * then opens the browser; the sign-in stays pending until a callback, a cancel, the timeout or a
 * drop ends it. Completions are collected in `outcomes`, so its size shows that a session ended
 * once or not at all. The registrar answers at once unless a test sets `hold`, which separates
 * start() from the opening of the browser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "lumaphore/platform/web_auth/desktop.hpp"
#include "lumaphore/platform/web_auth/fake.hpp"
#include "lumaphore/toolkit/fake_scheduler.hpp"

namespace lumaphore::platform::web_auth {
namespace {

using namespace std::chrono_literals;

// Members are built in the order declared, so `sessions` has to come after the four objects it is
// given.
struct Desktop : ::testing::Test {
  toolkit::FakeScheduler scheduler;
  url_opener::FakeUrlOpener opener;
  FakeSchemeRegistrar registrar;
  FakeSignInNotice notice;
  DesktopWebAuthSessions sessions{opener, registrar, notice, scheduler};
  std::vector<WebAuthOutcome> outcomes;

  // Only creates the session; the test calls start() on it. The result must be kept, since
  // dropping a started session cancels it.
  std::unique_ptr<WebAuthSession> start(std::string url = "https://coordinator.example/start",
                                        std::string scheme = "lumaphore-client") {
    auto session = sessions.create(std::move(url), std::move(scheme), [this](WebAuthOutcome o) {
      outcomes.push_back(std::move(o));
    });
    return session;
  }
  static WebAuthOutcome cancelled() { return {std::nullopt, WebAuthError{WebAuthError::Kind::cancelled, std::nullopt}}; }
};

TEST_F(Desktop, OpensTheBrowserRegistersTheSchemeOnceAndTakesTheCallback) {
  auto session = start();
  ASSERT_TRUE(session->start());
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://coordinator.example/start"});
  EXPECT_EQ(registrar.registered, std::vector<std::string>{"lumaphore-client"});
  EXPECT_TRUE(notice.shown);
  EXPECT_TRUE(sessions.pending());
  // Another program's scheme, and anything oversized, is not taken.
  EXPECT_FALSE(sessions.deliver_callback("https://evil.example/?code=x"));
  // The bare scheme is refused because no colon follows it.
  EXPECT_FALSE(sessions.deliver_callback("lumaphore-client"));
  // The prefix adds 19 characters, so this is 19 over the limit although its scheme matches.
  EXPECT_FALSE(sessions.deliver_callback("lumaphore-client://" + std::string(kMaxCallbackUrl, 'a')));
  EXPECT_TRUE(outcomes.empty());
  // The scheme matches without regard to case.
  EXPECT_TRUE(sessions.deliver_callback("Lumaphore-Client://cb?code=x"));
  ASSERT_EQ(outcomes.size(), 1u);
  // The URL is handed on as it came, with its capitals, although the match ignored them.
  EXPECT_EQ(outcomes[0], (WebAuthOutcome{"Lumaphore-Client://cb?code=x", std::nullopt}));
  EXPECT_FALSE(notice.shown);
  EXPECT_FALSE(sessions.pending());
  // The end of a sign-in must also take its timeout away, or it would fire later for a session
  // already over.
  EXPECT_EQ(scheduler.pending_timers(), 0u);
  // Nothing pending: a second callback is ignored.
  EXPECT_FALSE(sessions.deliver_callback("lumaphore-client://cb?code=again"));

  auto next = start();
  ASSERT_TRUE(next->start());
  // The fake counts only schemes not yet on its list, so the second sign-in leaves the count at 1.
  EXPECT_EQ(registrar.registrations, 1);
}

TEST_F(Desktop, CancelButtonTimeoutAndDropEndAsCancelled) {
  {
    auto session = start();
    ASSERT_TRUE(session->start());
    ASSERT_TRUE(notice.cancel);
    notice.cancel();
    EXPECT_EQ(outcomes.back(), cancelled());
  }
  {
    auto session = start();
    ASSERT_TRUE(session->start());
    // One second short of the limit nothing happens: the single outcome is still the one from the
    // block above. The next second reaches the limit exactly and brings the second.
    scheduler.advance(kSignInTimeout - 1s);
    EXPECT_EQ(outcomes.size(), 1u);
    scheduler.advance(1s);
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes.back(), cancelled());
    EXPECT_FALSE(notice.shown);
  }
  {
    auto session = start();
    ASSERT_TRUE(session->start());
  }
  // One outcome for each block: button, timeout, drop. The first two sessions were dropped as
  // well, but after they had ended, so they added none.
  EXPECT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes.back(), cancelled());
  EXPECT_FALSE(sessions.pending());
  // Each ended once: cancelling again does nothing.
  EXPECT_EQ(scheduler.pending_timers(), 0u);
}

TEST_F(Desktop, StartRefusals) {
  struct Case {
    const char* url;
    const char* scheme;
  };
  const Case cases[] = {
      {"https://coordinator.example/start", "https"},           // not our scheme
      {"https://coordinator.example/start", "other-app"},
      {"file:///home/user/.ssh/id_ed25519", "lumaphore-client"},  // not a web page
      {"javascript:alert(1)", "lumaphore-client"},
      // Plain http only to loopback, as for every coordinator address.
      {"http://coordinator.example/start", "lumaphore-client"},
      {"http://10.0.0.5:8080/start", "lumaphore-client"},
      {"http://localhost.example/start", "lumaphore-client"},
      {"http://user:pw@coordinator.example/start", "lumaphore-client"},
  };
  for (const auto& c : cases) {
    auto session = start(c.url, c.scheme);
    EXPECT_FALSE(session->start()) << c.url << " " << c.scheme;
  }
  // The refusals come before any side effect: neither the browser nor the registrar was asked.
  EXPECT_TRUE(opener.opened().empty());
  EXPECT_TRUE(registrar.registered.empty());
  // This address is allowed, so the refusal now comes from the opener. The registrar answers at
  // once, so start() can still report it by returning false.
  opener.set_answer(false);
  auto session = start("http://127.0.0.1:8080/start");
  EXPECT_FALSE(session->start());
  EXPECT_FALSE(notice.shown);
  EXPECT_FALSE(sessions.pending());
  // A refused start reports through its return value alone. This covers the sessions dropped in
  // the loop too: they were never started, so dropping them gives no cancelled outcome.
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(Desktop, PlainHttpOpensOnlyToLoopback) {
  for (const char* url : {"http://127.0.0.1:8080/auth/apple/web/start", "http://localhost:8080/start",
                          "http://[::1]:8080/start", "HTTP://127.0.0.2/start", "https://coordinator.example/start"}) {
    auto session = start(url);
    EXPECT_TRUE(session->start()) << url;
  }
  EXPECT_EQ(opener.opened().size(), 5u);
}

TEST_F(Desktop, ARegistrationFailureStillOpensTheBrowser) {
  // The registrar now answers false, which must not stop the sign-in.
  registrar.fail = true;
  auto session = start();
  EXPECT_TRUE(session->start());
  EXPECT_EQ(opener.opened().size(), 1u);
}

TEST_F(Desktop, ANewSessionCancelsThePendingOne) {
  auto first = start();
  ASSERT_TRUE(first->start());
  auto second = start();
  ASSERT_TRUE(second->start());
  // The one outcome belongs to `first`, ended by the second start although its object is still
  // held.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], cancelled());
  // The callback goes to `second`; the count of 2 shows that `first` was not called again.
  EXPECT_TRUE(sessions.deliver_callback("lumaphore-client://cb"));
  EXPECT_EQ(outcomes.size(), 2u);
}

// The scheme handler is set up first (the desktop's tools may take
// seconds, and the window's thread does not wait for them); the browser
// opens after that, so the page's final redirect finds this program.
TEST_F(Desktop, TheBrowserOpensOnceTheSchemeHandlerIsSetUp) {
  // The registrar keeps the request unanswered, so start() returns true with the notice shown but
  // no page open.
  registrar.hold = true;
  auto session = start();
  ASSERT_TRUE(session->start());
  EXPECT_TRUE(opener.opened().empty());
  EXPECT_TRUE(notice.shown);
  EXPECT_TRUE(sessions.pending());
  // No page yet, so no callback can be its answer.
  EXPECT_FALSE(sessions.deliver_callback("lumaphore-client://cb?code=early"));
  // Runs the kept answer within this call, so the browser is open when it returns.
  registrar.release();
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://coordinator.example/start"});
  EXPECT_TRUE(sessions.deliver_callback("lumaphore-client://cb?code=x"));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], (WebAuthOutcome{"lumaphore-client://cb?code=x", std::nullopt}));
}

TEST_F(Desktop, ASignInEndedWhileTheHandlerIsSetUpOpensNoBrowser) {
  registrar.hold = true;
  {
    auto cancelled_by_user = start();
    ASSERT_TRUE(cancelled_by_user->start());
    // Ends the first sign-in while its registration is still unanswered; the second is ended by
    // the drop at the end of the block.
    notice.cancel();
    auto dropped = start();
    ASSERT_TRUE(dropped->start());
  }
  EXPECT_EQ(outcomes, (std::vector<WebAuthOutcome>{cancelled(), cancelled()}));
  // The late answers now arrive for sign-ins already over and must neither open a page nor add an
  // outcome.
  registrar.release();
  EXPECT_TRUE(opener.opened().empty());
  EXPECT_FALSE(sessions.pending());
}

// Unlike a refusal within start(), this one comes after start() returned true, so the completion
// is the only way left to report it, as `failed` and not `cancelled`.
TEST_F(Desktop, ABrowserThatCannotBeAskedLaterEndsTheSignInWithAFailure) {
  registrar.hold = true;
  opener.set_answer(false);
  auto session = start();
  ASSERT_TRUE(session->start());
  registrar.release();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0],
            (WebAuthOutcome{std::nullopt, WebAuthError{WebAuthError::Kind::failed, "could not open the sign-in window"}}));
  EXPECT_FALSE(notice.shown);
  EXPECT_FALSE(sessions.pending());
  EXPECT_EQ(scheduler.pending_timers(), 0u);
}

TEST(HasScheme, Cases) {
  EXPECT_TRUE(has_scheme("lumaphore-client://x", "lumaphore-client"));
  EXPECT_TRUE(has_scheme("LUMAPHORE-CLIENT:x", "lumaphore-client"));
  // A longer scheme with the same beginning does not match: the colon must follow at once.
  EXPECT_FALSE(has_scheme("lumaphore-clientx://x", "lumaphore-client"));
  EXPECT_FALSE(has_scheme("lumaphore-client", "lumaphore-client"));
  // An empty scheme does not match even an address that has one.
  EXPECT_FALSE(has_scheme("x:", ""));
}

}  // namespace
}  // namespace lumaphore::platform::web_auth
