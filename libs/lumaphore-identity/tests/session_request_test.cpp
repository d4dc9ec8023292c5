/*
 * Drives a viewer's request for a session with a host against a fake coordinator and an injected
 * clock: one POST creates the request, then GETs poll it until it is approved, refused or out of
 * time. The tests pin the resulting connection info, the number of polls and sleeps, and the
 * mapping from error text to a failure kind. Relay credentials and two small text functions are
 * checked at the end.
 */
#include <gtest/gtest.h>

#include "lumaphore/identity/json_record.hpp"

#include "test_support.hpp"

namespace lumaphore::identity {
namespace {

using testing::Harness;
using testing::LogCapture;
using tools::Fault;
using tools::FakeCoordinator;

const Uuid kHost = Uuid::parse("11111111-2222-4333-8444-555555555555").value();

// Starts each test with a signed-in and registered device, which request_session needs before it
// sends anything.
struct Connect : ::testing::Test {
  void SetUp() override {
    h.sign_in();
    self = h.session.register_this_device("Viewer", kViewerPlatform, kViewerRole).value().id;
    // Drops the sign-in and registration traffic, so requests()[0] in a test is the session
    // request itself.
    h.fake.clear_requests();
  }
  Result<SessionConnectInfo, IdentityError> connect(std::chrono::milliseconds timeout = kSessionConnectTimeout) {
    return h.session.request_session(kHost, timeout);
  }
  // `create` is the status in the answer to the POST, `polls` the answers to the GETs in turn. The
  // last poll answer repeats when more GETs come than were planned: the timeout test plans one and
  // receives 120.
  void plan(std::string create, std::vector<nlohmann::json> polls) {
    h.fake.set_session_plan(FakeCoordinator::SessionPlan{std::move(create), std::move(polls)});
  }
  size_t polls() const {
    size_t n = 0;
    // rfind with position 0 is a prefix test. The POST that creates the request is left out by its
    // method.
    for (const auto& r : h.fake.requests()) n += (r.method == "GET" && r.path.rfind("/sessions/", 0) == 0);
    return n;
  }
  Harness h;
  Uuid self;
};

TEST_F(Connect, ApprovedOnTheLanWithASessionKey) {
  const std::string key(64, 'a');
  plan("pending", {{{"status", "pending"}},
                   {{"status", "approved"}, {"control_addr", "192.168.1.5:9847"}, {"media_addr", "192.168.1.5:9848"},
                    {"session_key", key}}});
  auto info = connect();
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info.value(), (SessionConnectInfo{"192.168.1.5:9847", "192.168.1.5:9848", key, kHost,
                                              SignalingMode::LanDirect}));
  auto requests = h.fake.requests();
  EXPECT_EQ(requests[0].path, "/sessions/request");
  // Compared as text, so the order of the two fields is pinned as well as their values.
  EXPECT_EQ(requests[0].body, "{\"from_device_id\":\"" + self.to_string() + "\",\"to_device_id\":\"" +
                                  kHost.to_string() + "\"}");
  EXPECT_EQ(polls(), 2u);
  // The first poll follows the POST without a wait. One pending answer therefore costs one sleep,
  // not two.
  EXPECT_EQ(h.clock->sleeps(), std::vector<std::chrono::milliseconds>{kSessionPollInterval});
  EXPECT_EQ(map_connect(info.value()),
            (ConnectDto{"192.168.1.5:9847", "192.168.1.5:9848", SignalingMode::LanDirect, kHost.to_string(), key}));
}

TEST_F(Connect, RelayedWhenNoMediaAddress) {
  // A null media_addr and a missing one have to give the same result. The string "absent" is just
  // a marker here: it leaves the key out of the answer.
  for (nlohmann::json media : {nlohmann::json(), nlohmann::json("absent")}) {
    nlohmann::json poll = {{"status", "approved"}, {"control_addr", "10.0.0.2:9847"}, {"session_key", "ab"}};
    if (media.is_null()) poll["media_addr"] = nullptr;
    plan("approved", {poll});
    auto info = connect().value();
    EXPECT_EQ(info.signaling_mode, SignalingMode::Cloud);
    EXPECT_EQ(info.media_addr, std::nullopt);
    EXPECT_EQ(info.session_key, "ab");
  }
  // An empty address is still an address that was given: presence decides the mode, not content,
  // so this one is LanDirect.
  plan("approved", {{{"status", "approved"}, {"control_addr", "c"}, {"media_addr", ""}}});
  auto empty = connect().value();
  EXPECT_EQ(empty.signaling_mode, SignalingMode::LanDirect);
  EXPECT_EQ(empty.media_addr, "");
}

TEST_F(Connect, PeerIsTheRepliedDevice) {
  const std::string other = "99999999-8888-4777-8666-555555555555";
  // The device named in the answer wins over the one that was asked for, which was kHost.
  plan("approved", {{{"status", "approved"}, {"control_addr", "c"}, {"to_device_id", other}}});
  EXPECT_EQ(connect().value().peer_device_id.to_string(), other);
}

TEST_F(Connect, Outcomes) {
  // A text ending in '*' is matched as a prefix, for an error whose remainder is not pinned. In
  // the third row the POST already says approved, so a single GET fetches the details; "pending"
  // there is an error and not a reason to go on waiting. An approval without control_addr fails
  // too, as does a status the client does not know.
  struct Case {
    std::string create;
    std::vector<nlohmann::json> polls;
    std::string text;
    SessionConnectFailure failure;
    size_t polls_made;
  } cases[] = {
      {"denied", {{{"status", "denied"}}}, "session request failed: host denied session",
       SessionConnectFailure::HostDenied, 1},
      {"pending", {{{"status", "pending"}}, {{"status", "expired"}}}, "session request failed: session request expired",
       SessionConnectFailure::HostExpired, 2},
      {"approved", {{{"status", "pending"}}}, "session request failed: session still pending",
       SessionConnectFailure::Other, 1},
      {"pending", {{{"status", "approved"}}}, "session request failed: missing control_addr",
       SessionConnectFailure::Other, 1},
      {"pending", {{{"status", "granted"}}}, "HTTP error: *", SessionConnectFailure::Other, 1},
  };
  for (const auto& c : cases) {
    h.fake.clear_requests();
    plan(c.create, c.polls);
    auto r = connect();
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.text.back() == '*') {
      EXPECT_EQ(r.error().to_string().rfind(c.text.substr(0, c.text.size() - 1), 0), 0u);
    } else {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_EQ(map_session_error(r.error()), c.failure) << c.text;
    EXPECT_EQ(polls(), c.polls_made) << c.text;
  }
}

TEST_F(Connect, HostTimeoutOnTheInjectedClock) {
  plan("pending", {{{"status", "pending"}}});
  auto r = connect();
  EXPECT_EQ(r.error().to_string(), "session request failed: timed out waiting for host approval");
  EXPECT_EQ(map_session_error(r.error()), SessionConnectFailure::HostTimeout);
  // GETs at 0 s, then 500 ms after each answer, until 60 s have passed.
  EXPECT_EQ(polls(), 120u);
  // The last sleep is not skipped: the 120th GET goes out at 59.5 s, the sleep after it reaches 60
  // s, and only then is the deadline seen to have passed.
  EXPECT_EQ(h.clock->sleeps().size(), 120u);
}

TEST_F(Connect, ZeroTimeoutFailsBeforeAnyPoll) {
  // The planned answer would approve at once, so a failure shows that the deadline is checked
  // before the first GET.
  plan("pending", {{{"status", "approved"}, {"control_addr", "c"}}});
  EXPECT_EQ(connect(std::chrono::milliseconds(0)).error().to_string(),
            "session request failed: timed out waiting for host approval");
  EXPECT_EQ(polls(), 0u);
}

TEST_F(Connect, A404DuringTheWaitEndsIt) {
  plan("pending", {{{"status", "pending"}}});
  // The counter lives in the lambda, hence `mutable`: the first two GETs are answered with
  // pending, the third with 404. The error is passed on as it is, without another try.
  h.fake.set_handler("GET", "/sessions/*", [n = 0](const tools::FakeRequest&) mutable {
    return ++n < 3 ? tools::FakeReply::json(200, {{"status", "pending"}, {"to_device_id", kHost.to_string()}})
                   : tools::FakeReply::text(404, "gone");
  });
  LogCapture logs;
  auto r = connect();
  EXPECT_EQ(r.error().to_string(), "API error (404): gone");
  EXPECT_EQ(map_session_error(r.error()), SessionConnectFailure::Other);
  EXPECT_EQ(polls(), 3u);
  // The line comes from map_session_error, so the logs have to be read after that call. It appears
  // once.
  EXPECT_EQ(logs.lines_of("lumaphore_engine::api::identity"),
            std::vector<std::string>{"session connect error: API error (404): gone"});
}

TEST(ConnectPreconditions, NotRegisteredAndNotSignedIn) {
  Harness h;
  // Being signed in is checked before being registered, and both checks come before any request is
  // sent.
  EXPECT_EQ(h.session.request_session(kHost, kSessionConnectTimeout).error().to_string(), "not logged in");
  h.sign_in();
  auto r = h.session.request_session(kHost, kSessionConnectTimeout);
  EXPECT_EQ(r.error().to_string(), "session request failed: local device not registered");
  EXPECT_EQ(map_session_error(r.error()), SessionConnectFailure::NotRegistered);
  EXPECT_EQ(h.fake.count("POST", "/sessions/request"), 0u);
}

// The kind is found by searching the message, and several phrases may occur in one: denied goes
// before expired, expired before timed out, timed out before not registered. The search minds
// case, and an API error is Other whatever its text says. Only errors that end as Other are
// logged.
TEST(MapSessionError, PrecedenceAndLogging) {
  LogCapture logs;
  struct Case {
    IdentityError error;
    SessionConnectFailure failure;
  } cases[] = {
      {IdentityError::session_request("host denied session, expired, timed out"), SessionConnectFailure::HostDenied},
      {IdentityError::session_request("expired and timed out"), SessionConnectFailure::HostExpired},
      {IdentityError::session_request("timed out; local device not registered"), SessionConnectFailure::HostTimeout},
      {IdentityError::session_request("local device not registered"), SessionConnectFailure::NotRegistered},
      {IdentityError::session_request("Host Denied"), SessionConnectFailure::Other},
      {IdentityError::api(500, "host denied"), SessionConnectFailure::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(map_session_error(c.error), c.failure) << c.error.to_string();
  EXPECT_EQ(logs.lines_of("lumaphore_engine::api::identity"),
            (std::vector<std::string>{"session connect error: session request failed: Host Denied",
                                      "session connect error: API error (500): host denied"}));
}

TEST(SmallTextFunctions, PresenceAckAndUrlEncoding) {
  EXPECT_TRUE(is_presence_ack(R"({"type":"ack","x":1})"));
  // The type has to be the exact string "ack" in an object; a number, an array, another case or
  // empty text is a plain no, not an error.
  for (const char* no : {R"({"type":"ACK"})", R"(["ack"])", "5", "not json", R"({"type":1})", ""}) {
    EXPECT_FALSE(is_presence_ack(no)) << no;
  }
  // Nesting is bounded as in every other reader.
  auto nested = [](int depth) {
    return R"({"type":"ack","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(is_presence_ack(nested(kMaxJsonDepth - 2)));
  EXPECT_FALSE(is_presence_ack(nested(kMaxJsonDepth)));
  EXPECT_FALSE(is_presence_ack(nested(5000)));
  EXPECT_EQ(urlencoding_encode("aZ09-._~"), "aZ09-._~");
  // A space becomes %20 and not '+', and a character outside ASCII is escaped byte by byte, here
  // as two escapes.
  EXPECT_EQ(urlencoding_encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(urlencoding_encode(""), "");
}

TEST(Turn, CredentialsNoneAndFailures) {
  Harness h;
  EXPECT_EQ(h.session.turn_credentials().error().to_string(), "not logged in");
  EXPECT_TRUE(h.fake.requests().empty());
  h.sign_in();
  // A 404 is a successful answer without credentials. Other failures, such as the 403 at the end,
  // stay errors.
  EXPECT_EQ(h.session.turn_credentials().value(), std::nullopt);  // 404: no relay

  // The unknown field `extra` must not spoil the record.
  h.fake.set_turn_credentials(nlohmann::json{{"urls", {"turn:127.0.0.1:3478"}}, {"username", "u"},
                                             {"credential", "p"}, {"ttl_secs", 600}, {"extra", true}});
  auto c = h.session.turn_credentials().value();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (TurnCredentials{{"turn:127.0.0.1:3478"}, "u", "p", 600, std::nullopt}));
  EXPECT_EQ(h.fake.requests().back().bearer(), h.stored(keys::kAccessToken));

  // The bitrate is optional, with null read as missing, and has to fit 32 bits: 4294967295 is
  // kept, while 4294967296 is refused instead of wrapping to 0. An empty list of urls is accepted,
  // a bare string in its place is not.
  struct Case {
    nlohmann::json body;
    bool ok;
    std::optional<uint32_t> bitrate;
  } cases[] = {
      {{{"urls", nlohmann::json::array()}, {"username", "u"}, {"credential", "p"}, {"ttl_secs", 1}}, true, std::nullopt},
      {{{"urls", {"t"}}, {"username", "u"}, {"credential", "p"}, {"ttl_secs", 1}, {"max_bitrate_kbps", nullptr}}, true, std::nullopt},
      {{{"urls", {"t"}}, {"username", "u"}, {"credential", "p"}, {"ttl_secs", 1}, {"max_bitrate_kbps", 4294967295u}}, true, 4294967295u},
      {{{"urls", {"t"}}, {"username", "u"}, {"credential", "p"}, {"ttl_secs", 1}, {"max_bitrate_kbps", 4294967296u}}, false, std::nullopt},
      {{{"urls", {"t"}}, {"username", "u"}, {"credential", "p"}}, false, std::nullopt},
      {{{"urls", "t"}, {"username", "u"}, {"credential", "p"}, {"ttl_secs", 1}}, false, std::nullopt},
  };
  for (const auto& cs : cases) {
    h.fake.set_turn_credentials(cs.body);
    auto r = h.session.turn_credentials();
    ASSERT_EQ(r.ok(), cs.ok) << cs.body.dump();
    if (cs.ok) {
      EXPECT_EQ(r.value()->max_bitrate_kbps, cs.bitrate);
    } else {
      EXPECT_EQ(r.error().to_string().rfind("HTTP error: ", 0), 0u);
      // The error for an unreadable reply must not quote the credential that the reply held.
      EXPECT_EQ(r.error().to_string().find("\"p\""), std::string::npos);
    }
  }
  h.fake.fail_next("GET", "/turn/credentials", Fault::reply(403, "relay disabled"));
  EXPECT_EQ(h.session.turn_credentials().error().to_string(), "API error (403): relay disabled");
}

}  // namespace
}  // namespace lumaphore::identity
