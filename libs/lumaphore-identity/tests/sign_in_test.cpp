/*
 * Runs each way of getting a device signed in against a fake coordinator: the browser flow with
 * its callback URL, pairing through a device that already has an account, and a ready identity
 * token. In the browser flow a start URL carries a challenge, the callback brings back a code, and
 * the code is exchanged together with the verifier behind the challenge. The tests compare exact
 * request bodies, error texts and what ends up in the secret store. Linking and deleting an
 * account and the Apple nonce are covered last.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <set>

#include "test_support.hpp"

namespace lumaphore::identity {
namespace {

using keychain::MemorySecretStore;
using testing::Harness;
using testing::LogCapture;
using tools::Fault;

// --- Web sign-in -------------------------------------------------------------------------

TEST(Pkce, Rfc7636Example) {
  // Fixed input in place of random bytes: the 32 bytes become 43 characters of unpadded base64url.
  const uint8_t bytes[] = {116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
                           22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121};
  EXPECT_EQ(pkce_verifier(bytes), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The challenge hashes the verifier's text, not the 32 bytes it was made from.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(WebSignInStart, UrlForm) {
  // Trailing slashes of the base are dropped, all three of them. Otherwise the path would start
  // with "////auth".
  auto a = WebSignIn::new_apple("https://coord.example.com///", kDefaultRedirectUri).value();
  ASSERT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a.url, "https://coord.example.com/auth/apple/web/start?redirect_uri=lumaphore-client%3A%2F%2Fauth"
                   "&code_challenge=" + pkce_challenge(a.verifier));
  auto b = WebSignIn::new_apple("https://coord.example.com", kDefaultRedirectUri).value();
  EXPECT_NE(a.verifier, b.verifier);
  // The challenges differ because the verifiers do, so only the part before them can be compared.
  EXPECT_EQ(b.url.substr(0, b.url.find("&code_challenge")), a.url.substr(0, a.url.find("&code_challenge")));

  auto g = WebSignIn::new_google("http://127.0.0.1:8080/", "lumaphore-client://auth").value();
  EXPECT_EQ(g.url, "http://127.0.0.1:8080/auth/google/web/start?redirect_uri=lumaphore-client%3A%2F%2Fauth"
                   "&code_challenge=" + pkce_challenge(g.verifier));
}

TEST(WebSignInStart, QueryJoinsAnExistingQueryAndKeepsTheFragment) {
  // The base already has a query, so the parameters are joined with '&' and not a second '?'.
  // Values are form-encoded: a space turns into '+', '=' into %3D, and '*' stays.
  auto g = WebSignIn::for_path("https://h.example/p?tenant=x", "my app://cb?x=1*", "").value();
  EXPECT_EQ(g.url, "https://h.example/p?tenant=x&redirect_uri=my+app%3A%2F%2Fcb%3Fx%3D1*&code_challenge=" +
                       pkce_challenge(g.verifier));
  auto f = WebSignIn::for_path("http://127.0.0.1/p#top", "r", "").value();
  // The query has to go in before "#top"; appended after it, it would be part of the fragment,
  // which a browser does not send to the server.
  EXPECT_EQ(f.url, "http://127.0.0.1/p?redirect_uri=r&code_challenge=" + pkce_challenge(f.verifier) + "#top");
}

// The sign-in page follows the rule of every coordinator address: plain http
// to a loopback host only.
TEST(WebSignInStart, PlainHttpOnlyToLoopback) {
  // One base holds a user name and password. The message says why the address is refused but must
  // not repeat the password.
  for (const char* base : {"http://coord.example.com", "http://10.1.2.3:8080", "http://user:pw@coord.example.com",
                           "ftp://coord.example.com"}) {
    auto r = WebSignIn::new_apple(base, kDefaultRedirectUri);
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_EQ(r.error().to_string().rfind("sign-in failed: coordinator URL: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("pw"), std::string::npos) << r.error().to_string();
  }
  // Loopback is recognised by name and as an IPv6 address. With https the host may be any other.
  for (const char* base : {"http://localhost:8080", "http://[::1]:8080", "https://coord.example.com"}) {
    EXPECT_TRUE(WebSignIn::new_google(base, kDefaultRedirectUri).ok()) << base;
  }
}

TEST(WebSignInStart, UnusableBase) {
  for (const char* base : {"", "/", "not a url"}) {
    auto r = WebSignIn::new_apple(base, kDefaultRedirectUri);
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_EQ(r.error().to_string().rfind("sign-in failed: coordinator URL: ", 0), 0u) << r.error().to_string();
  }
}

TEST(CallbackParam, Table) {
  // Names are matched after percent-decoding and with regard to case, so "c%6Fde" is "code" and
  // "Code" is not. '+' is a space while %2B is a real plus. The first of two equal names wins,
  // empty pieces between '&' are skipped, and a name without '=' has an empty value, which differs
  // from no value. A byte that is not UTF-8 becomes U+FFFD, and a '%' without two hex digits stays
  // as it is. In the last row the line break goes first, which leaves "ab%2B" and then "ab+".
  struct Case {
    const char* url;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"lumaphore-client://auth?code=abc", "code", "abc"},
      {"lumaphore-client://auth?code=a%2Bb", "code", "a+b"},
      {"lumaphore-client://auth?code=a+b", "code", "a b"},
      {"lumaphore-client://auth?code=1&code=2", "code", "1"},
      {"lumaphore-client://auth?&&x=1&code", "code", ""},
      {"lumaphore-client://auth?Code=1", "code", std::nullopt},
      {"lumaphore-client://auth#code=1", "code", std::nullopt},
      {"lumaphore-client://auth?c%6Fde=%FF", "code", "\xEF\xBF\xBD"},
      {"lumaphore-client://auth?code=50%", "code", "50%"},
      {"lumaphore-client://auth", "code", std::nullopt},
      // As a browser reads it: surrounding controls and spaces go, and so do
      // tabs and line breaks anywhere.
      {" \x01lumaphore-client://auth?code=abc\r\n", "code", "abc"},
      {"lumaphore-client://auth?co\tde=a\nb%\r\n2B", "code", "ab+"},
  };
  for (const auto& c : cases) {
    auto url = parse_lenient_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(callback_param(url.value(), c.name), c.value) << c.url;
  }
}

struct WebSignInFlow : ::testing::Test {
  Harness h;
};

TEST_F(WebSignInFlow, AppleAndGoogleEndToEnd) {
  // Both rounds use one session, so the second sign-in has to replace the e-mail stored by the
  // first.
  for (bool google : {false, true}) {
    auto start = (google ? WebSignIn::new_google : WebSignIn::new_apple)(h.fake.base_url(), kDefaultRedirectUri).value();
    // Plays the browser's part: opens the start URL as the given user and returns the callback URL
    // it is sent to.
    std::string callback = h.fake.browse(start.url, google ? "g@example.com" : "a@example.com");
    ASSERT_EQ(callback.rfind("lumaphore-client://auth?code=", 0), 0u) << callback;
    auto done = google ? h.session.login_with_google_web(callback, start.verifier)
                       : h.session.login_with_apple_web(callback, start.verifier);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_TRUE(h.session.is_logged_in());
    EXPECT_EQ(h.stored(keys::kEmail), google ? "g@example.com" : "a@example.com");
    auto exchange = h.fake.requests().back();
    EXPECT_EQ(exchange.path, google ? "/auth/google/web/exchange" : "/auth/apple/web/exchange");
    // The text after the first '=' is the whole code, because the callback has no other parameter.
    EXPECT_EQ(exchange.body, "{\"code\":\"" + callback.substr(callback.find('=') + 1) +
                                 "\",\"code_verifier\":\"" + start.verifier + "\"}");
  }
}

TEST_F(WebSignInFlow, CallbackFailures) {
  // `request` tells whether the coordinator is asked at all. An error parameter wins over a code
  // beside it, and only the exact word "cancelled" counts as the user's own cancelling; any other
  // value, even an empty one, is shown as a failure. Raw spaces, a lone '%' and UTF-8 in the value
  // survive. A foreign scheme is refused although its code looks usable.
  struct Case {
    std::string callback;
    std::string text;  // display text
    bool request;
  } cases[] = {
      {"lumaphore-client://auth?error=cancelled&code=x", "sign-in cancelled", false},
      {"lumaphore-client://auth?error=Cancelled", "sign-in failed: Cancelled", false},
      {"lumaphore-client://auth?error=", "sign-in failed: ", false},
      {"lumaphore-client://auth?error=access+denied", "sign-in failed: access denied", false},
      {"lumaphore-client://auth?error=50% off \xC3\xA9", "sign-in failed: 50% off \xC3\xA9", false},
      {"lumaphore-client://auth?state=1", "sign-in failed: no code in callback", false},
      {"lumaphore-client://auth#code=abc", "sign-in failed: no code in callback", false},
      {"https://evil.example/auth?code=abc", "sign-in failed: callback: not a lumaphore-client URL", false},
      {"lumaphore-client://auth?code=unknown", "API error (400): invalid_grant", true},
  };
  for (const auto& c : cases) {
    h.fake.clear_requests();
    // A fresh start for each row keeps a sign-in pending. Without one the row with the unknown
    // code would be refused locally and never reach the coordinator.
    auto start = WebSignIn::new_apple(h.fake.base_url(), kDefaultRedirectUri).value();
    auto r = h.session.login_with_apple_web(c.callback, start.verifier);
    ASSERT_FALSE(r.ok()) << c.callback;
    EXPECT_EQ(r.error().to_string(), c.text) << c.callback;
    EXPECT_EQ(h.fake.requests().size(), c.request ? 1u : 0u) << c.callback;
  }
  EXPECT_FALSE(h.session.is_logged_in());
  auto start = WebSignIn::new_apple(h.fake.base_url(), kDefaultRedirectUri).value();
  auto bad = h.session.login_with_apple_web("::not a url", start.verifier);
  EXPECT_EQ(bad.error().to_string().rfind("sign-in failed: callback: ", 0), 0u);
}

TEST_F(WebSignInFlow, ExtraCallbackParametersAreIgnored) {
  auto start = WebSignIn::new_google(h.fake.base_url(), kDefaultRedirectUri).value();
  std::string callback = h.fake.browse(start.url);
  // 5 is the length of "code=". The code runs to the end of the callback, as nothing follows it
  // there.
  std::string code = callback.substr(callback.find("code=") + 5);
  // The real code comes after unrelated parameters and before a second `code`, with a fragment at
  // the end; the exchange has to send the first code.
  callback = "lumaphore-client://auth?state=xyz&scope=email+openid&code=" + code + "&code=other&authuser=0#done";
  ASSERT_TRUE(h.session.login_with_google_web(callback, start.verifier).ok());
  EXPECT_EQ(h.fake.requests().back().json()["code"], code);
}

TEST_F(WebSignInFlow, SchemeOfTheCallbackIsReadWithoutRegardToCase) {
  auto start = WebSignIn::new_apple(h.fake.base_url(), kDefaultRedirectUri).value();
  std::string callback = h.fake.browse(start.url);
  // Changes the letters of the scheme and leaves "://" and the code as they were.
  callback.replace(0, kCallbackScheme.size(), "Lumaphore-Client");
  auto r = h.session.login_with_apple_web(callback, start.verifier);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(h.session.is_logged_in());
}

TEST_F(WebSignInFlow, CallbackWithoutAPendingSignInIsRefused) {
  // The pending sign-in is recorded by new_apple, which is given no session, so the record is kept
  // outside the session that later checks it.
  auto start = WebSignIn::new_apple(h.fake.base_url(), kDefaultRedirectUri).value();
  std::string callback = h.fake.browse(start.url);
  // A wrong verifier does not use up the pending sign-in: the right one still works afterwards.
  EXPECT_EQ(h.session.login_with_apple_web(callback, "made-up-verifier").error().to_string(),
            "sign-in failed: no sign-in pending");
  ASSERT_TRUE(h.session.login_with_apple_web(callback, start.verifier).ok());
  // A sign-in completes once.
  EXPECT_EQ(h.session.login_with_apple_web(callback, start.verifier).error().to_string(),
            "sign-in failed: no sign-in pending");
  // One exchange for three attempts: both refusals happened before anything was sent.
  EXPECT_EQ(h.fake.count("POST", "/auth/apple/web/exchange"), 1u);
}

TEST_F(WebSignInFlow, WrongVerifierIsRefusedByTheCoordinator) {
  auto first = WebSignIn::new_apple(h.fake.base_url(), kDefaultRedirectUri).value();
  // Both sign-ins are pending, so the local check lets the second verifier through. That it does
  // not belong to the first callback's code is for the coordinator to find out.
  auto second = WebSignIn::new_apple(h.fake.base_url(), kDefaultRedirectUri).value();
  std::string callback = h.fake.browse(first.url);
  EXPECT_EQ(h.session.login_with_apple_web(callback, second.verifier).error().to_string(),
            "API error (400): invalid_grant");
}

// --- Pairing ------------------------------------------------------------------------------

TEST(Pairing, StartApprovePoll) {
  Harness newcomer;
  Harness approver;  // only its secret store is used: the approving device talks to the newcomer's fake
  // The approving session shares the newcomer's client and clock, so both talk to one coordinator,
  // but it keeps its tokens in the approver's own store under another service name. Approving
  // therefore cannot sign the newcomer in by way of shared storage.
  AuthSession signed_in(newcomer.session.client(),
                        CachingTokenStorage::wrap(std::make_shared<KeyringTokenStorage>("Lumaphore.other", approver.secrets)),
                        newcomer.clock);
  auto t = newcomer.fake.sign_in("owner@example.com");
  // Written straight into the store, past the session, so they have to be there before signed_in
  // makes its first call.
  approver.secrets->put("Lumaphore.other", "account:access_token", t.access_token);
  approver.secrets->put("Lumaphore.other", "account:refresh_token", t.refresh_token);

  auto ticket = newcomer.session.pair_start("  Kitchen Mac ").value();
  // The name is sent as typed, with its outer spaces; the approver gets the same text back below.
  EXPECT_EQ(newcomer.fake.requests().back().body, "{\"device_name\":\"  Kitchen Mac \"}");
  EXPECT_EQ(ticket.expires_in, 600u);
  // False means not approved yet, which is no error. Nothing may be stored until the approval.
  EXPECT_FALSE(newcomer.session.pair_poll(ticket.pair_id).value());
  EXPECT_TRUE(newcomer.secrets->contents().empty());

  // The code is not trimmed either: with a space in front it is sent as it is, and the coordinator
  // does not know it.
  EXPECT_EQ(pair_approve_error_text(signed_in.pair_approve(" " + ticket.code).error()), "code not found or expired");
  EXPECT_EQ(newcomer.fake.requests().back().json()["code"], " " + ticket.code);
  EXPECT_EQ(signed_in.pair_approve(ticket.code).value().device_name, "  Kitchen Mac ");

  // The poll that returns true is also the one that stores the tokens, under the account of the
  // approving user.
  EXPECT_TRUE(newcomer.session.pair_poll(ticket.pair_id).value());
  EXPECT_TRUE(newcomer.session.is_logged_in());
  EXPECT_EQ(newcomer.stored(keys::kEmail), "owner@example.com");
  // A pairing hands out its tokens once. A further poll reads like one for an expired pairing.
  EXPECT_EQ(pair_poll_error_text(newcomer.session.pair_poll(ticket.pair_id).error()), "expired");
}

TEST(Pairing, ExpiryAndErrorTexts) {
  Harness h;
  auto ticket = h.session.pair_start("Mac").value();
  h.fake.expire_pairings();
  auto expired = h.session.pair_poll(ticket.pair_id);
  EXPECT_EQ(expired.error().to_string(), "API error (404): unknown or expired pairing");
  EXPECT_EQ(pair_poll_error_text(expired.error()), "expired");

  // Only the 404 is put into the word "expired"; a 410 keeps its plain error text.
  h.fake.fail_next("POST", "/auth/pair/poll", Fault::reply(410, "gone"));
  EXPECT_EQ(pair_poll_error_text(h.session.pair_poll("x").error()), "API error (410): gone");
  // Status 202 alone means still waiting. The body is not JSON and does no harm.
  h.fake.fail_next("POST", "/auth/pair/poll", Fault::reply(202, "anything"));
  EXPECT_FALSE(h.session.pair_poll("x").value());
  // Any other success status with tokens completes the pairing, here 201. The reply has no e-mail,
  // and an empty one is stored in its place.
  h.fake.fail_next("POST", "/auth/pair/poll",
                   Fault::reply(201, R"({"access_token":"a","refresh_token":"r","expires_in":1})"));
  EXPECT_TRUE(h.session.pair_poll("x").value());
  EXPECT_EQ(h.stored(keys::kEmail), "");

  // The lifetime is required and has to be a whole number that is not negative. A bad one fails
  // the start instead of giving a ticket with a made-up lifetime.
  for (const char* body : {R"({"pair_id":"p","code":"1"})", R"({"pair_id":"p","code":"1","expires_in":-1})",
                           R"({"pair_id":"p","code":"1","expires_in":1.5})"}) {
    h.fake.fail_next("POST", "/auth/pair/start", Fault::reply(200, body));
    EXPECT_EQ(h.session.pair_start("Mac").error().to_string().rfind("HTTP error: ", 0), 0u) << body;
  }
  // A record may also arrive as an array, with its values in field order: id, code, lifetime.
  h.fake.fail_next("POST", "/auth/pair/start", Fault::reply(200, R"(["p","123",60])"));
  EXPECT_EQ(h.session.pair_start("Mac").value(), (PairTicket{"p", "123", 60}));
}

TEST(Pairing, ApproveNeedsASignedInDeviceAndIsRateLimited) {
  Harness h;
  EXPECT_EQ(pair_approve_error_text(h.session.pair_approve("123456").error()), "not logged in");
  EXPECT_TRUE(h.fake.requests().empty());
  h.sign_in();
  // The first five wrong codes are ordinary failures. The sixth attempt meets the limit and gets
  // its own text.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.session.pair_approve("000000").ok());
  EXPECT_EQ(pair_approve_error_text(h.session.pair_approve("000000").error()), "too many attempts, wait a minute");
  h.fake.fail_next("POST", "/auth/pair/approve", Fault::reply(403, "forbidden"));
  EXPECT_EQ(pair_approve_error_text(h.session.pair_approve("1").error()), "API error (403): forbidden");
}

TEST(Pairing, PairIdNeverLogged) {
  // Set up before the harness so that its log lines are captured too.
  LogCapture logs;
  Harness h;
  auto ticket = h.session.pair_start("Mac").value();
  h.fake.expire_pairings();
  auto r = h.session.pair_poll(ticket.pair_id);
  // The pair id alone is enough to collect the tokens of an approved pairing, so neither the error
  // nor any log line may show it. The expired poll is used because failures are where an id is
  // easily quoted.
  EXPECT_EQ(r.error().to_string().find(ticket.pair_id), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(ticket.pair_id), std::string::npos);
}

// --- Identity-token sign-in and the account --------------------------------------------------

TEST(TokenSignIn, AppleAndGoogle) {
  Harness h;
  // The outer spaces show that token and nonce are passed on untouched.
  ASSERT_TRUE(h.session.login_with_apple(" tok ", " n ").ok());
  EXPECT_EQ(h.fake.requests().back().body, R"({"identity_token":" tok ","nonce":" n "})");
  EXPECT_EQ(h.stored(keys::kEmail), "");  // the reply carried no e-mail
  ASSERT_TRUE(h.session.login_with_google("gid", std::nullopt).ok());
  // A missing nonce is sent as an explicit null and not left out.
  EXPECT_EQ(h.fake.requests().back().body, R"({"id_token":"gid","nonce":null})");
  EXPECT_EQ(h.stored(keys::kEmail), "google-user@example.com");
  ASSERT_TRUE(h.session.login_with_google("gid", std::string("n")).ok());
  EXPECT_EQ(h.fake.requests().back().body, R"({"id_token":"gid","nonce":"n"})");
  EXPECT_EQ(h.session.login_with_apple("invalid", "n").error().to_string(), "API error (401): invalid identity token");
}

TEST(AccountOperations, LinkGoogle) {
  Harness h;
  EXPECT_EQ(h.session.link_google_account("gid", std::nullopt).error().to_string(), "not logged in");
  EXPECT_TRUE(h.fake.requests().empty());
  h.sign_in();
  // Linking adds a sign-in method on the coordinator's side; the tokens and e-mail on this device
  // have to be the same before and after.
  auto before = h.secrets->contents();
  ASSERT_TRUE(h.session.link_google_account("gid", std::nullopt).ok());
  EXPECT_EQ(h.fake.requests().back().body, R"({"id_token":"gid","nonce":null})");
  EXPECT_TRUE(h.fake.requests().back().bearer().has_value());
  EXPECT_EQ(h.secrets->contents(), before);
  h.fake.fail_next("POST", "/auth/link/google", Fault::reply(409, "already linked"));
  EXPECT_EQ(h.session.link_google_account("gid", std::string("n")).error().to_string(),
            "API error (409): already linked");
}

TEST(AccountOperations, DeleteAccount) {
  Harness h;
  h.sign_in();
  ASSERT_TRUE(h.session.register_this_device("Mac", kViewerPlatform, kViewerRole).ok());

  h.fake.fail_next("POST", "/account/delete", Fault::reply(401, "reauthenticate"));
  EXPECT_EQ(h.session.delete_account(std::nullopt).error().to_string(), "API error (401): reauthenticate");
  // A refused deletion leaves the device as it was, still registered, so the user can sign in
  // again and retry.
  EXPECT_TRUE(h.stored(keys::kDeviceId).has_value());
  // Without a reauthentication the body is an empty object, not empty text.
  EXPECT_EQ(h.fake.requests().back().body, "{}");

  // All three values are needed: with one missing there is no reauthentication at all, instead of
  // a partial one.
  EXPECT_EQ(Reauthentication::from(std::string("t"), std::string("n"), std::nullopt), std::nullopt);
  auto all = Reauthentication::from(std::string("t"), std::string("n"), std::string("c"));
  ASSERT_TRUE(all.has_value());
  ASSERT_TRUE(h.session.delete_account(all).ok());
  EXPECT_EQ(h.fake.requests().back().body, R"({"authorization_code":"c","identity_token":"t","nonce":"n"})");
  // Success clears the whole store, the device id included, and not just the tokens.
  EXPECT_TRUE(h.secrets->contents().empty());
  EXPECT_FALSE(h.session.is_logged_in());
  EXPECT_EQ(h.fake.deleted_accounts(), std::vector<std::string>{"user@example.com"});

  // Clearing failing after the coordinator accepted is still reported.
  Harness g;
  g.sign_in();
  // Makes the removal of one entry fail, so the coordinator's yes is followed by a local error,
  // which is what the caller gets.
  g.secrets->fail(MemorySecretStore::Op::Remove, "account:email", "denied", 1);
  EXPECT_EQ(g.session.delete_account(std::nullopt).error().to_string(), "token storage error: denied");
}

TEST(AppleNonceTest, FreshAndHashedOverTheHexText) {
  auto a = AppleNonce::generate();
  auto b = AppleNonce::generate();
  EXPECT_NE(a.raw, b.raw);
  EXPECT_EQ(a.raw.size(), 64u);
  EXPECT_EQ(a.raw.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The hash is taken over the 64 hex characters, not over the 32 bytes they stand for. Hashing
  // the bytes would give another value, and whoever hashes the raw text to compare would find no
  // match.
  EXPECT_EQ(a.hashed, hex_lower(sha256(as_bytes(a.raw))));
}

}  // namespace
}  // namespace lumaphore::identity
