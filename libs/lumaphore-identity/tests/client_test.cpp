/*
 * Exercises the coordinator client, and the session on top of it, mostly against a local fake
 * coordinator: how URLs are built, what goes over the wire and which error a failure turns into. A
 * typical test arms a fault or handler on the fake, sends a request through the session or a bare
 * client, then compares the returned error with what the fake recorded. A fault has to be armed
 * before the request it is meant for. The abort switch is not tied to one client, so the test that
 * sets it also clears it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "test_support.hpp"

namespace lumaphore::identity {
namespace {

using testing::Harness;
using tools::Fault;
using tools::FakeReply;

// Paths are appended to the base with their own leading slash, so a slash left on the base would
// be doubled. A base of slashes alone shrinks to nothing, which is still a constructible client.
TEST(CoordinatorClient, BaseLosesEveryTrailingSlash) {
  EXPECT_EQ(CoordinatorClient("https://coord.example///").base(), "https://coord.example");
  EXPECT_EQ(CoordinatorClient("https://coord.example/api/").base(), "https://coord.example/api");
  EXPECT_EQ(CoordinatorClient("///").base(), "");
}

// Only the scheme changes, https to wss and http to ws; host, port, path and query pass through as
// given.
TEST(CoordinatorClient, WsUrl) {
  EXPECT_EQ(CoordinatorClient("https://c.example/").ws_url("/signal?x=1"), "wss://c.example/signal?x=1");
  EXPECT_EQ(CoordinatorClient("http://127.0.0.1:8080").ws_url("/signal"), "ws://127.0.0.1:8080/signal");
}

// The base "/" is stripped to nothing, so the request has no scheme or host. That must come back
// as an ordinary error value. The rfind(text, 0) == 0 form used here and below means "starts with
// text".
TEST(CoordinatorClient, SlashOnlyBaseGivesAnHttpError) {
  CoordinatorClient client("/");
  auto r = client.send(HttpMethod::Post, "/auth/login", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IdentityError::Kind::Http);
  EXPECT_EQ(r.error().to_string().rfind("HTTP error: ", 0), 0u);
}

TEST(CoordinatorClient, PlainHttpOnlyToLoopback) {
  // Refused before anything is sent (no name lookup, no connection).
  CoordinatorClient remote("http://example.com");
  auto refused = remote.send(HttpMethod::Get, "/devices", std::string("token"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IdentityError::Kind::Http);
  EXPECT_EQ(refused.error().message, "plain http:// is only allowed to a loopback host; use https:// for example.com");
  // To loopback the request is made (nothing listens on port 1: it fails to connect).
  CoordinatorClient local("http://127.0.0.1:1");
  auto made = local.send(HttpMethod::Get, "/devices", std::string("token"));
  ASSERT_FALSE(made.ok());
  // Either outcome is an error, so the text has to tell them apart: a message that mentions
  // loopback would mean the rule refused the request, not that connecting failed.
  EXPECT_EQ(made.error().message.find("loopback"), std::string::npos) << made.error().message;
}

TEST(CoordinatorClient, RequestShape) {
  Harness h;
  h.sign_in();
  nlohmann::json body = {{"zeta", "1"}, {"alpha", "2"}, {"mid", "é"}};
  ASSERT_TRUE(h.session.send_authorized(HttpMethod::Post, "/echo", &body).ok());
  ASSERT_TRUE(h.session.client().send(HttpMethod::Get, "/plain", std::nullopt).ok());
  auto requests = h.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"alpha\":\"2\",\"mid\":\"\xC3\xA9\",\"zeta\":\"1\"}");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "lumaphore-identity/0.1");
  EXPECT_EQ(requests[0].headers.at("authorization").rfind("Bearer ey", 0), 0u);
  // The second request went through send() with no token and no body, so neither header may
  // appear, even though the session it belongs to is signed in.
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[1].headers.count("content-type"), 0u);
}

TEST(CoordinatorClient, JsonWriterFailureIsAJsonError) {
  Harness h;
  // The bytes FF FE are not valid UTF-8, and the JSON library refuses to serialise them. The
  // failure has to surface as a Json error before anything reaches the coordinator.
  nlohmann::json body = {{"email", std::string("\xff\xfe")}};
  auto r = h.session.client().send(HttpMethod::Post, "/auth/login", std::nullopt, &body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IdentityError::Kind::Json);
  EXPECT_EQ(h.fake.requests().size(), 0u);
}

// A non-2xx status wins over the state of the body: the 500 with a cut-off body is still an API
// error, only with no text. A 200 whose body is cut off, malformed or lacks expires_in is reported
// as an HTTP error and not as a JSON one.
TEST(ReplyConventions, StatusAndBodyFailures) {
  Harness h({}, Harness::short_timeouts());
  struct Case {
    Fault fault;
    std::string text;  // exact display text, or a prefix when it ends in '*'
  } cases[] = {
      {Fault::reply(401, "expired"), "API error (401): expired"},
      {Fault::reply(503, ""), "API error (503): "},
      {Fault::incomplete_body(500), "API error (500): "},
      {Fault::bad_json(), "HTTP error: *"},
      {Fault::reply(200, R"({"access_token":"a","refresh_token":"r"})"), "HTTP error: *"},
      {Fault::incomplete_body(200), "HTTP error: *"},
      {Fault::redirect("/auth/login"), "API error (302): moved"},
  };
  for (const auto& c : cases) {
    h.fake.fail_next("POST", "/auth/refresh", c.fault);
    // With a refresh token stored and no sign-in done, access_token() has to call the refresh
    // endpoint, where the fault waits. Planting the token in each round gives every case the same
    // start.
    h.put(keys::kRefreshToken, "r-stored");
    auto r = h.session.access_token();
    ASSERT_FALSE(r.ok()) << c.text;
    std::string shown = r.error().to_string();
    if (c.text.back() == '*') {
      // The '*' is cut off before comparing, so "HTTP error: *" demands only that the text starts
      // with "HTTP error: ".
      EXPECT_EQ(shown.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << shown;
      EXPECT_EQ(shown.find("JSON error"), std::string::npos);
    } else {
      EXPECT_EQ(shown, c.text);
    }
  }
  EXPECT_EQ(h.fake.count("POST", "/auth/login"), 0u);  // the redirect was not followed
  EXPECT_EQ(h.stored(keys::kRefreshToken), "r-stored");
}

TEST(ReplyConventions, DelayWithinTheTimeOutIsFine) {
  Harness h;
  h.fake.fail_next("POST", "/auth/login", Fault::reply(503, "busy", std::chrono::milliseconds(100)));
  EXPECT_EQ(h.session.login("user@example.com").error().to_string(), "API error (503): busy");
}

TEST(ReplyConventions, ConnectTimeOut) {
  // A listening socket whose accept queue is full: the handshake of a new
  // connection is never answered, so connecting times out.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname then reads it back
  // for the client's URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because once the queue is full a blocking connect would stall the test here.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  HttpSettings settings = Harness::short_timeouts();
  settings.connect_timeout = std::chrono::milliseconds(300);
  // Far apart, so a loaded machine cannot blur which of the two ended it.
  settings.total_timeout = std::chrono::seconds(120);
  CoordinatorClient client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), settings);
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(HttpMethod::Get, "/devices", std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  // The sockets are closed before the assertions, since a failing ASSERT leaves the test at once
  // and would leak them.
  for (int c : fillers) ::close(c);
  ::close(server);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IdentityError::Kind::Http);
  // The bound lies between the two limits, 300 ms to connect and 120 s in total, so staying under
  // it shows which limit ended the request.
  EXPECT_LT(took, std::chrono::seconds(60));  // the connect limit, not the total one
}

// The limit is inclusive: a body of exactly kMaxReplyBodyBytes arrives whole, while one byte more
// marks the reply incomplete. send() itself still succeeds then, even for a 500; expect_json() and
// api_error() turn the reply into an error, the latter keeping the status and dropping the text.
TEST(ReplyConventions, BodiesAreCappedAtOneMebibyte) {
  Harness h;
  std::string huge(kMaxReplyBodyBytes + 1, 'x');
  h.fake.set_handler("GET", "/big-ok", [&](const tools::FakeRequest&) { return FakeReply::text(200, huge); });
  h.fake.set_handler("GET", "/big-err", [&](const tools::FakeRequest&) { return FakeReply::text(500, huge); });
  h.fake.set_handler("GET", "/fits", [&](const tools::FakeRequest&) {
    return FakeReply::text(200, std::string(kMaxReplyBodyBytes, 'y'));
  });
  auto ok = h.session.client().send(HttpMethod::Get, "/big-ok", std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok.value().body_complete);
  EXPECT_EQ(expect_json(ok.value()).error().kind, IdentityError::Kind::Http);
  auto err = h.session.client().send(HttpMethod::Get, "/big-err", std::nullopt);
  EXPECT_EQ(api_error(err.value()).to_string(), "API error (500): ");
  auto fits = h.session.client().send(HttpMethod::Get, "/fits", std::nullopt);
  EXPECT_TRUE(fits.value().body_complete);
  EXPECT_EQ(fits.value().body.size(), kMaxReplyBodyBytes);
}

TEST(Tls, RedirectIsNotFollowedAndAHangTimesOut) {
  Harness h(tools::FakeCoordinator::Options{.tls = true}, Harness::short_timeouts());
  // The target is a path on the same server, so a client that followed the redirect would show up
  // in the count of refresh calls below.
  h.fake.fail_next("POST", "/auth/login", Fault::redirect(h.fake.base_url() + "/auth/refresh", 307));
  EXPECT_EQ(h.session.login("user@example.com").error().to_string(), "API error (307): moved");
  EXPECT_EQ(h.fake.count("POST", "/auth/refresh"), 0u);
  h.fake.fail_next("POST", "/auth/login", Fault::hang());
  auto start = std::chrono::steady_clock::now();
  auto r = h.session.login("user@example.com");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error().kind, IdentityError::Kind::Http);
  // The lower bound shows that the request really waited for its time-out and did not fail early
  // for some other reason.
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_FALSE(h.session.is_logged_in());
}

TEST(Tls, TrustedCaWorksAndUnknownCaIsRefused) {
  Harness trusted(tools::FakeCoordinator::Options{.tls = true});
  ASSERT_EQ(trusted.fake.base_url().rfind("https://127.0.0.1:", 0), 0u);
  auto ok = trusted.session.login("user@example.com");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_TRUE(trusted.session.is_logged_in());

  // The same server, but the client trusts only the system's authorities.
  CoordinatorClient system_trust(trusted.fake.base_url(), Harness::quick());
  auto refused = system_trust.send(HttpMethod::Post, "/auth/login", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IdentityError::Kind::Http);
  // The count stays at the one successful login: the refused client gave up during the TLS
  // handshake, before its request could be sent.
  EXPECT_EQ(trusted.fake.count("POST", "/auth/login"), 1u);
}

// A quit ends a request the coordinator holds (plain and TLS) well before
// its time-out, and refuses every later one without sending it.
TEST(AbortRequests, EndTheRequestUnderWayAndRefuseLaterOnes) {
  using namespace std::chrono_literals;
  HttpSettings patient;
  patient.connect_timeout = 60s;
  patient.total_timeout = 600s;  // only the abort can end the held request
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Harness h(tools::FakeCoordinator::Options{.tls = tls}, patient);
    h.fake.fail_next("POST", "/auth/login", Fault::hang());
    // The login blocks until the abort, so it runs on its own thread while this one watches the
    // fake.
    auto held = std::async(std::launch::async, [&] { return h.session.login("user@example.com"); });
    // Safety net only: the request reaches the fake at once.
    for (int i = 0; i < 3000 && h.fake.count("POST", "/auth/login") == 0; ++i) std::this_thread::sleep_for(10ms);
    // The request must have arrived before the abort. Otherwise it would be refused up front, and
    // the test would not show that a request under way is ended.
    ASSERT_EQ(h.fake.count("POST", "/auth/login"), 1u);
    EXPECT_FALSE(requests_aborted());

    abort_requests();
    // Waiting 60 s against a total time-out of 600 s leaves the abort as the only thing that can
    // have ended the request in time.
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready) << "the held request outlived the abort";
    auto ended = held.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, IdentityError::Kind::Http);
    EXPECT_EQ(ended.error().message, kRequestsAborted);

    auto later = h.session.client().send(HttpMethod::Post, "/auth/login", std::nullopt);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message, kRequestsAborted);
    EXPECT_EQ(h.fake.count("POST", "/auth/login"), 1u) << "a request after the abort was sent";

    // Without this, the second round of the loop and later tests in the same process would have
    // their requests refused. The login that follows proves that requests work again.
    detail::resume_requests();
    EXPECT_TRUE(h.session.login("user@example.com").ok());
  }
}

TEST(Schemes, OnlyHttpAndHttpsAreSpoken) {
  CoordinatorClient ftp("ftp://127.0.0.1:1", Harness::quick());
  auto r = ftp.send(HttpMethod::Get, "/x", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IdentityError::Kind::Http);
  // Base and path join to a file that commonly exists on Unix, so a client that did speak file:
  // could succeed here.
  CoordinatorClient file("file:///etc", Harness::quick());
  EXPECT_FALSE(file.send(HttpMethod::Get, "/passwd", std::nullopt).ok());
}

TEST(Schemes, ABaseWithoutASchemeIsUnusable) {
  // Nothing is guessed: without "http://" or "https://" no request is made.
  Harness h;
  // The fake really listens at this address, so a client that guessed a scheme would reach it and
  // leave a recorded request.
  const std::string host_port = h.fake.base_url().substr(std::string_view("http://").size());
  for (const std::string& base : {host_port, "//" + host_port}) {
    CoordinatorClient client(base, Harness::quick());
    auto r = client.send(HttpMethod::Post, "/auth/login", std::nullopt);
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_EQ(r.error().kind, IdentityError::Kind::Http) << base;
  }
  EXPECT_TRUE(h.fake.requests().empty());
}

}  // namespace
}  // namespace lumaphore::identity
