/*
 * Checks how AuthSession logs in, refreshes and clears its tokens, with FakeCoordinator as the
 * server and a MemorySecretStore holding the entries. The tests seed values or faults through a
 * Harness, call the session, then inspect the recorded requests, the stored entries or the error
 * texts. Where a test must see values changed beneath the cache, it builds a second AuthSession
 * straight on a KeyringTokenStorage over the same store.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test_support.hpp"

namespace lumaphore::identity {
namespace {

using keychain::MemorySecretStore;
using testing::Harness;
using testing::LogCapture;
using tools::Fault;
using tools::FakeCoordinator;

TEST(Login, SendsTrimmedLowerCaseAndStoresTheTrimmedGivenAddress) {
  Harness h;
  // The leading space, the no-break space and the final newline must all go, so trimming has to
  // know Unicode white space. The request carries the lower-cased address, the store the trimmed
  // one in its given case.
  ASSERT_TRUE(h.session.login(" \u00a0\xC3\x9C" "ser@Example.COM\n").ok());  // "Üser@Example.COM"
  auto requests = h.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/auth/login");
  EXPECT_EQ(requests[0].body, "{\"email\":\"\xC3\xBCser@example.com\"}");
  EXPECT_EQ(h.stored(keys::kEmail), "\xC3\x9C" "ser@Example.COM");
  EXPECT_EQ(h.stored(keys::kCoordinatorUrl), h.fake.base_url());
  EXPECT_TRUE(h.stored(keys::kAccessToken).has_value());
  EXPECT_TRUE(h.session.is_logged_in());
  EXPECT_EQ(h.session.stored_email().value(), "\xC3\x9C" "ser@Example.COM");
  EXPECT_EQ(h.session.coordinator_url().value(), h.fake.base_url());
}

TEST(Login, FullLowerCaseMapping) {
  Harness h;
  // One code point becomes two here, so a mapping that swaps characters one for one would fail
  // this test.
  ASSERT_TRUE(h.session.login("\xC4\xB0" "STANBUL@X.TR").ok());  // "İSTANBUL": İ lower-cases to i + U+0307
  EXPECT_EQ(h.fake.requests()[0].json()["email"], "i\xCC\x87stanbul@x.tr");
}

TEST(Login, FailuresStoreNothing) {
  Harness h;
  // A 200 reply without expires_in: the status is fine but the body does not decode, which must
  // surface as kind Http before anything is stored.
  h.fake.fail_next("POST", "/auth/login", Fault::reply(200, R"({"access_token":"a","refresh_token":"r"})"));
  auto r = h.session.login("a@b");
  EXPECT_EQ(r.error().kind, IdentityError::Kind::Http);
  h.fake.fail_next("POST", "/auth/login", Fault::reply(403, "forbidden"));
  EXPECT_EQ(h.session.login("a@b").error().to_string(), "API error (403): forbidden");
  EXPECT_TRUE(h.secrets->contents().empty());
  EXPECT_FALSE(h.session.is_logged_in());
}

TEST(AcceptTokens, NullEmailStoresTheEmptyText) {
  Harness h;
  // An older address is seeded so that the empty text is seen to replace it; a null e-mail does
  // not mean keeping the old one.
  h.put(keys::kEmail, "old@x");
  h.fake.set_handler("POST", "/auth/token", [](const tools::FakeRequest&) {
    return tools::FakeReply::json(200, {{"access_token", "a"}, {"refresh_token", "r"},
                                        {"expires_in", 60}, {"email", nullptr}});
  });
  ASSERT_TRUE(h.session.token_request("/auth/token", {{"k", "v"}}).ok());
  EXPECT_EQ(h.stored(keys::kEmail), "");
  EXPECT_EQ(h.stored(keys::kRefreshToken), "r");
}

// The writes run in the order access token, refresh token, e-mail, coordinator URL, with no
// rollback: the third fails, the first two stay and the fourth is not reached.
TEST(PersistTokens, StopsAtTheFirstFailedWrite) {
  Harness h;
  h.put(keys::kEmail, "old@x");
  h.secrets->fail(MemorySecretStore::Op::Set, "account:email", "denied", 1);
  TokenResponse t{"a-new", "r-new", 60, std::nullopt};
  EXPECT_EQ(h.session.persist_tokens(t, "new@x", "http://c").error().to_string(),
            "token storage error: denied");
  EXPECT_EQ(h.stored(keys::kAccessToken), "a-new");
  EXPECT_EQ(h.stored(keys::kRefreshToken), "r-new");
  EXPECT_EQ(h.stored(keys::kEmail), "old@x");
  EXPECT_EQ(h.stored(keys::kCoordinatorUrl), std::nullopt);
}

TEST(AccessToken, UsesAValidTokenAndRefreshesNearExpiry) {
  Harness h;
  int64_t now = h.clock->unix_seconds();
  h.put(keys::kRefreshToken, h.fake.sign_in("user@example.com").refresh_token);
  h.put(keys::kEmail, "user@example.com");

  // The margin is 60 seconds: with 61 left the stored token is used as it is, with 60 left,
  // further down, it is refreshed.
  std::string fresh = FakeCoordinator::make_jwt(now + 61);
  h.put(keys::kAccessToken, fresh);
  EXPECT_EQ(h.session.access_token().value(), fresh);
  EXPECT_EQ(h.fake.count("POST", "/auth/refresh"), 0u);

  h.put(keys::kAccessToken, FakeCoordinator::make_jwt(now + 60));
  // The caching layer has the old value: go through a fresh session view.
  AuthSession direct(h.session.client(),
                     std::make_shared<KeyringTokenStorage>("Lumaphore.test", h.secrets), h.clock);
  auto token = direct.access_token();
  ASSERT_TRUE(token.ok()) << token.error().to_string();
  EXPECT_EQ(h.fake.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(h.stored(keys::kAccessToken), token.value());
  EXPECT_FALSE(jwt_access_expired(token.value(), now));
}

TEST(AccessToken, RefreshKeepsTheStoredEmail) {
  Harness h;
  h.put(keys::kRefreshToken, h.fake.sign_in("server@x").refresh_token);
  h.put(keys::kEmail, "mine@x");
  ASSERT_TRUE(h.session.access_token().ok());  // no access token stored: refresh at once
  EXPECT_EQ(h.fake.requests().at(0).body.rfind("{\"refresh_token\":\"rt-", 0), 0u);
  EXPECT_EQ(h.stored(keys::kEmail), "mine@x");

  // With no stored e-mail, a refresh writes the empty text and does not adopt server@x.
  Harness bare;
  bare.put(keys::kRefreshToken, bare.fake.sign_in("server@x").refresh_token);
  ASSERT_TRUE(bare.session.access_token().ok());
  EXPECT_EQ(bare.stored(keys::kEmail), "");
}

TEST(AccessToken, NotLoggedInSendsNothing) {
  Harness h;
  EXPECT_EQ(h.session.access_token().error().to_string(), "not logged in");
  EXPECT_TRUE(h.fake.requests().empty());
}

TEST(AccessToken, FailedRefreshChangesNothing) {
  Harness h;
  auto tokens = h.sign_in();
  // An expiry of 0 lies in 1970, so this token is expired and forces a refresh.
  h.put(keys::kAccessToken, FakeCoordinator::make_jwt(0));
  auto before = h.secrets->contents();

  h.fake.fail_next("POST", "/auth/refresh", Fault::reply(401, "refresh token revoked"));
  EXPECT_EQ(h.session.access_token().error().to_string(), "API error (401): refresh token revoked");
  EXPECT_EQ(h.secrets->contents(), before);
  // A refused refresh does not sign the user out, since the old refresh token remains.
  EXPECT_TRUE(h.session.is_logged_in());

  // A storage failure while reading the e-mail drops the new tokens.
  h.secrets->fail(MemorySecretStore::Op::Get, "account:email", "locked", 1);
  AuthSession direct(h.session.client(),
                     std::make_shared<KeyringTokenStorage>("Lumaphore.test", h.secrets), h.clock);
  EXPECT_EQ(direct.access_token().error().to_string(), "token storage error: locked");
  EXPECT_EQ(h.secrets->contents(), before);

  // A storage failure reading the access token is returned without a refresh.
  h.fake.clear_requests();
  h.secrets->fail(MemorySecretStore::Op::Get, "account:access_token", "locked", 1);
  EXPECT_EQ(direct.access_token().error().to_string(), "token storage error: locked");
  EXPECT_TRUE(h.fake.requests().empty());
}

TEST(AccessToken, ConcurrentCallersShareOneRefresh) {
  Harness h;
  h.sign_in();
  h.put(keys::kAccessToken, FakeCoordinator::make_jwt(0));
  // Slow the refresh down so every caller finds it in flight.
  h.fake.set_handler("POST", "/auth/refresh", [&](const tools::FakeRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return tools::FakeReply::json(200, {{"access_token", FakeCoordinator::make_jwt(h.clock->unix_seconds() + 3600)},
                                        {"refresh_token", "rotated"}, {"expires_in", 3600}});
  });
  AuthSession direct(h.session.client(),
                     std::make_shared<KeyringTokenStorage>("Lumaphore.test", h.secrets), h.clock);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<std::string> tokens(6);
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Each thread gets its own copy of the session, so the limit on refreshes holds only if copies
    // share their refresh state.
    AuthSession copy = direct;
    // A failed call leaves "failed", which differs from the stored token, so the comparison below
    // catches it.
    threads.emplace_back([copy, &tokens, i] { tokens[i] = copy.access_token().value_or("failed"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(h.fake.count("POST", "/auth/refresh"), 2u);  // callers arriving after it finished reuse the token
  for (const auto& t : tokens) EXPECT_EQ(t, h.stored(keys::kAccessToken));
  EXPECT_EQ(h.stored(keys::kRefreshToken), "rotated");
}

TEST(Logout, ClearsEverythingWithoutTalkingToTheCoordinator) {
  Harness h;
  h.sign_in();
  h.put(keys::kDeviceId, "d");
  h.put(keys::kDevicePrivateKey, "k");
  // Logout takes away the device id and private key too, not only the tokens, and sends no
  // request.
  ASSERT_TRUE(h.session.logout().ok());
  EXPECT_TRUE(h.secrets->contents().empty());
  EXPECT_FALSE(h.session.is_logged_in());
  EXPECT_EQ(h.session.stored_email().value(), std::nullopt);
  EXPECT_EQ(h.session.coordinator_url().error().to_string(), "not logged in");
  EXPECT_TRUE(h.fake.requests().empty());
}

TEST(IsLoggedIn, StorageFailureCountsAsSignedOut) {
  Harness h;
  h.sign_in();
  h.secrets->fail(MemorySecretStore::Op::Get, "account:refresh_token", "locked");
  // is_logged_in returns a plain bool, so an unreadable store has to read as signed out.
  EXPECT_FALSE(h.session.is_logged_in());
}

TEST(Secrets, NeverInLogsOrErrorTexts) {
  LogCapture logs;
  Harness h({}, Harness::short_timeouts());
  const std::string access = FakeCoordinator::make_jwt(0, "planted-subject");
  const std::string refresh = "planted-refresh-token-0123456789";
  h.put(keys::kAccessToken, access);
  h.put(keys::kRefreshToken, refresh);
  h.put(keys::kDevicePrivateKey, "planted-device-key");
  std::vector<std::string> texts;
  auto collect = [&](const auto& r) {
    if (!r.ok()) texts.push_back(r.error().to_string());
  };
  // Each fault breaks the refresh in another way: refused, unparsable, unanswered, cut off,
  // redirected, or well-formed JSON with a wrong type. The hang would hold the test for a full
  // timeout, hence short_timeouts above.
  for (auto fault : {Fault::reply(401, "nope"), Fault::bad_json(), Fault::hang(), Fault::incomplete_body(200),
                     Fault::redirect("http://127.0.0.1:1/elsewhere"),
                     Fault::reply(200, R"({"access_token":5})")}) {
    h.fake.fail_next("POST", "/auth/refresh", fault);
    collect(h.session.access_token());
  }
  // Writes fail from here on, so the login cannot keep its new tokens and yields a storage error
  // text to search.
  h.secrets->fail(MemorySecretStore::Op::Set, "", "store refused");
  h.fake.clear_requests();
  collect(h.session.access_token());
  collect(h.session.login("user@example.com"));
  h.secrets->clear_faults();
  // Storage failing in the middle of the migration.
  testing::TempDir dir;
  { std::ofstream(dir.path() / "tokens.json") << "{\"refresh_token\":\"" << refresh << "\"}"; }
  auto secrets = std::make_shared<MemorySecretStore>();
  // The refresh token reads as missing, so migration takes the keychain for empty, writes the
  // value, then fails the read-back check and logs a warning while handling the planted token.
  secrets->override_get("account:refresh_token", std::nullopt);
  (void)app_token_storage("client", secrets, FileTokenStorage(dir.path() / "tokens.json"));

  // Six refresh faults plus two calls with the refusing store: fewer than eight texts would mean
  // that some call succeeded and the search below covers less.
  EXPECT_GE(texts.size(), 8u);
  std::vector<std::string> all = logs.lines();
  all.insert(all.end(), texts.begin(), texts.end());
  for (const auto& line : all) {
    // The access token is searched whole, since a JWT encodes its subject and the word "planted"
    // would not show in it; the last check also covers the device key.
    EXPECT_EQ(line.find(access), std::string::npos) << line;
    EXPECT_EQ(line.find(refresh), std::string::npos) << line;
    EXPECT_EQ(line.find("planted"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace lumaphore::identity
