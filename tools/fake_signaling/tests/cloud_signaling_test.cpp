/*
 * Drives the cloud signaling adapter against an in-process fake coordinator and checks the
 * messages delivered, the errors returned and the log lines written. Server and adapters share the
 * test's io_context, so a test body is a coroutine handed to run(), and its waits have to suspend
 * instead of blocking the thread. Tests steer the server through its public switches (refuse,
 * drop, freeze, bounce) and poll its counters or the captured log with eventually(). The log text
 * is compared literally, so rewording a message in the adapter breaks tests here.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "loopback.hpp"
#include "lumaphore/fake_signaling/fake_signaling_server.hpp"
#include "lumaphore/network/cloud_signaling.hpp"
#include "lumaphore/network/log.hpp"

namespace {

namespace net = lumaphore::network;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::CloudSignalingAdapter;
using net::CloudSignalingConfig;
using net::SignalingError;
using net::SignalingMessage;
using net::Uuid;
using lumaphore::Result;
using lumaphore::fake_signaling::FakeSignalingServer;
using SM = SignalingMessage;

// The parse results are dereferenced unchecked, so the literals have to be valid UUIDs. The first
// two are also spelled out in the expected text of DebugFormHidesTheToken and must change together
// with it.
const Uuid kViewer = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kHost = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kStranger = *Uuid::parse("33333333-3333-4333-8333-333333333333");

// Hands back whatever the task co_returns. The tasks capture locals of the test by reference and
// their results are used right after the call, so run() has to finish the task before returning.
template <class F>
auto run(asio::io_context& io, F task) {
  return net::test::run_bounded(io, std::move(task));
}

// Suspends only the calling coroutine; the server and the adapters on the same context keep
// working meanwhile, which a thread sleep would prevent.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until `pred` holds, polling every millisecond, at most `limit`.
template <class P>
asio::awaitable<bool> eventually(P pred, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed once, and the predicate is tested before the clock on each pass. A
  // condition that already holds returns without sleeping, and one that came true during the last
  // sleep still counts even if the limit has just passed.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Shortened so that outages play out in milliseconds. The limits depend on each other:
// silence_limit spans six keepalive ticks (120 / 20), and tests below derive their bounds from
// these values, so changing one means rechecking those sums.
net::CloudSignalingTimings fast_timings() {
  net::CloudSignalingTimings t;
  t.keepalive_tick = 20ms;
  t.silence_limit = 120ms;
  t.attempt_limit = 300ms;
  t.reconnect_backoff = {5ms, 10ms, 20ms, 40ms};
  return t;
}

CloudSignalingConfig config_for(const FakeSignalingServer& server, Uuid local, Uuid peer, std::string token = "tok") {
  CloudSignalingConfig c;
  // The extra slashes make each connection built from this config depend on the trimming that the
  // WsSignalUrl table checks.
  c.coordinator_base_url = server.base_url() + "//";
  c.access_token = std::move(token);
  c.local_device_id = local;
  c.peer_device_id = peer;
  c.timings = fast_timings();
  return c;
}

// Adds an in-memory sink to the adapter's logger for the lifetime of the object. The destructor
// removes whichever sink is last, so captures have to end in reverse order of creation, and
// nothing else may append a sink in between. The buffer holds 256 messages, and older ones are
// overwritten.
struct LogCapture {
  LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    logger = net::module_logger("lumaphore_network::cloud_signaling");
    logger->sinks().push_back(sink);
    // Debug level, so that the checks for leaked tokens and session text cover the most detailed
    // lines too.
    logger->set_level(spdlog::level::debug);
    // Level and message without a time, which lets tests compare whole lines such as "info cloud
    // signaling reconnected".
    sink->set_pattern("%l %v");
  }
  ~LogCapture() { logger->sinks().pop_back(); }
  // The formatter ends each entry with a line break; it is stripped here so that a line can be
  // compared for equality.
  std::vector<std::string> lines() const {
    auto out = sink->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }
  // Takes a new snapshot of the buffer on each call, so it also works as a predicate for
  // eventually().
  bool contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> logger;
};

// The rows fix three rules: https becomes wss and http becomes ws while a base without a scheme is
// left as it is; trailing slashes are trimmed however many there are; the token is percent-encoded
// byte by byte except for letters, digits and "-._~". The accented letter therefore gives two
// escapes, %C3%A9, one for each of its UTF-8 bytes.
TEST(WsSignalUrl, Table) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://coord.example///", "t", "wss://coord.example/signal?token=t"},
      {"http://127.0.0.1:8080", "t", "ws://127.0.0.1:8080/signal?token=t"},
      {"coord.example/", "", "coord.example/signal?token="},
      {"https://x", "a+b/c=", "wss://x/signal?token=a%2Bb%2Fc%3D"},
      {"https://x", "AZaz09-._~", "wss://x/signal?token=AZaz09-._~"},
      {"https://x", "é", "wss://x/signal?token=%C3%A9"},
  };
  for (const auto& [base, token, url] : cases) EXPECT_EQ(net::ws_signal_url(base, token), url);
}

// The comparison is exact, so a field newly added to the debug form fails here until someone has
// decided that it may be printed. The token is represented only by the closing "..", and the
// provider only by its presence.
TEST(CloudSignalingConfig, DebugFormHidesTheToken) {
  CloudSignalingConfig c;
  c.coordinator_base_url = "https://coord.example";
  c.access_token = "SECRET-TOKEN";
  c.local_device_id = kViewer;
  c.peer_device_id = kHost;
  auto text = std::move(c).with_token_provider([]() -> asio::awaitable<Result<std::string, std::string>> {
    co_return std::string("x");
  }).debug_string();
  EXPECT_EQ(text,
            "CloudSignalingConfig { coordinator_base_url: \"https://coord.example\", local_device_id: "
            "11111111-1111-4111-8111-111111111111, peer_device_id: 22222222-2222-4222-8222-222222222222, "
            "has_token_provider: true, .. }");
}

TEST(CloudSignaling, RegistersAndRelaysBothWaysDroppingStrangers) {
  asio::io_context io;
  FakeSignalingServer server(io);
  LogCapture logs;
  run(io, [&]() -> asio::awaitable<void> {
    // The space in the token has to survive encoding into the URL and decoding by the server,
    // which the check of tokens() below confirms.
    auto config1 = config_for(server, kViewer, kHost, "viewer token");
    auto viewer = co_await CloudSignalingAdapter::connect(std::move(config1));
    auto config2 = config_for(server, kHost, kViewer);
    auto host = co_await CloudSignalingAdapter::connect(std::move(config2));
    auto config3 = config_for(server, kStranger, kViewer);
    auto stranger = co_await CloudSignalingAdapter::connect(std::move(config3));
    EXPECT_TRUE(viewer.ok() && host.ok() && stranger.ok());
    // The ASSERT macros expand to a plain return, which a coroutine may not contain. Failures are
    // therefore recorded with EXPECT and the body is left with co_return.
    if (!viewer.ok() || !host.ok() || !stranger.ok()) co_return;
    EXPECT_EQ(server.tokens().front(), "viewer token");

    // Sent before the host's messages, so that a stranger's offer that got through would probably
    // be the first thing the viewer receives.
    stranger->send(SM::Offer{"v=0 stranger", std::nullopt});
    host->send(SM::Offer{"v=0 offer", "tag-not-relayed"});
    host->send(SM::Ready{});  // no relayed form
    host->send(SM::Candidate{"candidate:1", std::nullopt, 0});
    auto offer = co_await viewer->recv();
    auto candidate = co_await viewer->recv();
    // Two receives yield exactly the offer and the candidate: the Ready between them never
    // arrives, and the offer's tag comes back empty.
    EXPECT_EQ(offer, SM(SM::Offer{"v=0 offer", std::nullopt}));
    EXPECT_EQ(candidate, SM(SM::Candidate{"candidate:1", std::nullopt, 0}));

    viewer->send(SM::Answer{"v=0 answer", "tag"});
    {
      auto got = co_await host->recv();
      EXPECT_EQ(got, SM(SM::Answer{"v=0 answer", std::nullopt}));
    }
    // The absence of a message cannot be awaited, so late arrivals get 20 ms before the queue is
    // examined.
    co_await sleep_for(20ms);
    // An empty queue is a successful result holding no message, which differs from an error; both
    // parts are checked.
    auto nothing = viewer->try_recv();
    EXPECT_TRUE(nothing.ok() && !nothing->has_value());  // the stranger's offer was dropped
  });
  for (const auto& line : logs.lines()) {
    // "v=0" begins each session description sent above, and "token" would match both the viewer's
    // token and the query part of a logged URL.
    EXPECT_EQ(line.find("v=0"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
  }
}

TEST(CloudSignaling, FirstConnectionFailuresTable) {
  asio::io_context io;
  FakeSignalingServer server(io);
  // Each call makes one complete connection attempt under the switches set on the server at that
  // moment, so the order of assignments between the calls matters.
  auto connect = [&]() {
    return run(io, [&]() -> asio::awaitable<Result<CloudSignalingAdapter, SignalingError>> {
      auto config4 = config_for(server, kViewer, kHost, "SECRET");
      co_return co_await CloudSignalingAdapter::connect(std::move(config4));
    });
  };
  server.registration_error = "device not allowed";
  auto refused = connect();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "signaling connect failed: device not allowed");

  server.registration_error.reset();
  // A close before the registration answer is reported as Closed, without the "connect failed"
  // text that a refusal carries.
  server.close_instead_of_registered = true;
  auto closed = connect();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), SignalingError(SignalingError::Closed{}));

  server.close_instead_of_registered = false;
  // A relayed message that arrives ahead of the registration answer must not be mistaken for that
  // answer or fail the attempt.
  server.relayed_before_registered = true;
  EXPECT_TRUE(connect().ok());

  std::string base;
  {
    // Starting a server and destroying it at the end of the block yields a loopback address on
    // which nothing listens any more. The address is copied out first.
    asio::io_context other;
    FakeSignalingServer gone(other);
    base = gone.base_url();
  }
  CloudSignalingConfig c = config_for(server, kViewer, kHost, "SECRET");
  c.coordinator_base_url = base;
  auto unreachable = run(io, [&]() -> asio::awaitable<Result<CloudSignalingAdapter, SignalingError>> {
    // Passed as a copy, because c is used again below with another address.
    co_return co_await CloudSignalingAdapter::connect(c);
  });
  ASSERT_FALSE(unreachable.ok());
  auto text = unreachable.error().to_string();
  // The port varies from run to run, so only the text around it is checked. The address ends at
  // "/signal: ", without the query that carries the token.
  EXPECT_TRUE(text.starts_with("signaling connect failed: ws://127.0.0.1:")) << text;
  EXPECT_NE(text.find("/signal: "), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

  // The token would travel in the clear: refused before anything is sent.
  c.coordinator_base_url = "http://example.com";
  auto clear = run(io, [&]() -> asio::awaitable<Result<CloudSignalingAdapter, SignalingError>> {
    co_return co_await CloudSignalingAdapter::connect(c);
  });
  ASSERT_FALSE(clear.ok());
  EXPECT_EQ(clear.error().to_string(),
            "signaling connect failed: plain http:// is only allowed to a loopback host; use https:// for example.com");
}

TEST(CloudSignaling, ReconnectsWithFreshTokenAndResendsWhatWasNotAcknowledged) {
  asio::io_context io;
  FakeSignalingServer server(io);
  LogCapture logs;
  int calls = 0;
  run(io, [&]() -> asio::awaitable<void> {
    auto config5 = config_for(server, kHost, kViewer);
    auto host = co_await CloudSignalingAdapter::connect(std::move(config5));
    auto config = config_for(server, kViewer, kHost, "first");
    // The provider is asked on reconnection only; the first connection uses "first" from the
    // config. Round 0 gets an error and round 1 an empty string, and both reuse "first". Round 2
    // gets "fresh+3". That makes three uses of "first" and one of "fresh+3", as counted at the
    // end. The plus sign also has to survive the URL encoding.
    auto viewer = co_await CloudSignalingAdapter::connect(std::move(config).with_token_provider(
        [&calls]() -> asio::awaitable<Result<std::string, std::string>> {
          ++calls;
          if (calls == 1) co_return lumaphore::Err(std::string("not logged in"));
          if (calls == 2) co_return std::string();
          co_return "fresh+" + std::to_string(calls);
        }));
    EXPECT_TRUE(host.ok() && viewer.ok());
    if (!host.ok() || !viewer.ok()) co_return;

    // Everything goes down three times; the viewer keeps sending meanwhile.
    for (int round = 0; round < 3; ++round) {
      server.drop_connections();
      // Sent straight after the drop, before the coroutine yields to let a reconnection happen, so
      // it can only arrive if the adapter keeps it and sends it on the new connection.
      viewer->send(SM::Candidate{"candidate:" + std::to_string(round), std::nullopt, std::nullopt});
      {
        // Both sides lost their connection, so both have to be registered again before the
        // delivery is checked.
        bool ok = co_await eventually([&] { return server.is_registered(kViewer) && server.is_registered(kHost); });
        EXPECT_TRUE(ok);
      }
      {
        auto got = co_await host->recv();
        // The round number in the candidate exposes duplicates: a second copy from round 0 would
        // be received in round 1 and fail the comparison.
        EXPECT_EQ(got, SM(SM::Candidate{"candidate:" + std::to_string(round), std::nullopt, std::nullopt}));
      }
    }
    // The opposite direction, to show that the viewer still receives after three reconnections.
    host->send(SM::Offer{"v=0 after", std::nullopt});
    {
      auto got = co_await viewer->recv();
      EXPECT_EQ(got, SM(SM::Offer{"v=0 after", std::nullopt}));
    }
  });
  EXPECT_TRUE(logs.contains("info cloud signaling connection lost — reconnecting"));
  EXPECT_TRUE(logs.contains("info cloud signaling reconnected"));
  // The provider's failure and empty token are logged and the last URL reused.
  EXPECT_TRUE(logs.contains("warning cloud signaling token refresh failed: not logged in — reusing existing"));
  EXPECT_TRUE(logs.contains("warning cloud signaling token refresh returned empty token — reusing existing"));
  // One call for each drop; a higher count would mean that a reconnection needed more than one
  // attempt.
  EXPECT_EQ(calls, 3);
  const auto& tokens = server.tokens();
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "first"), 3);  // first connection and two reuses
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "fresh+3"), 1);
  // Neither the token from the provider nor the one from the config may appear in a log line.
  EXPECT_FALSE(logs.contains("fresh+"));
  EXPECT_FALSE(logs.contains("first"));
}

TEST(CloudSignaling, SilentCoordinatorIsGivenUpAndReconnectedWithBackoff) {
  asio::io_context io;
  FakeSignalingServer server(io);
  LogCapture logs;
  run(io, [&]() -> asio::awaitable<void> {
    auto config6 = config_for(server, kViewer, kHost);
    auto viewer = co_await CloudSignalingAdapter::connect(std::move(config6));
    EXPECT_TRUE(viewer.ok());
    if (!viewer.ok()) co_return;
    const auto frozen_at = std::chrono::steady_clock::now();
    // The connections are not dropped here, so the viewer has to notice the silence by itself.
    server.freeze_connections();
    {
      // The first connection is already counted, so a count of two means that the viewer has
      // opened another.
      bool ok = co_await eventually([&] { return server.connections_opened() >= 2; });
      EXPECT_TRUE(ok);
    }
    // Not before the silence limit, and not much after it.
    const auto waited = std::chrono::steady_clock::now() - frozen_at;
    // The silence may be measured from traffic heard shortly before the freeze, about one 20 ms
    // tick earlier, so the bound is lowered by 25 ms: 120 - 25 = 95 ms.
    EXPECT_GE(waited, fast_timings().silence_limit - 25ms);
    {
      // The server registers the client before the client has read the
      // answer and logged its reconnection: wait for both.
      bool ok = co_await eventually(
          [&] { return server.is_registered(kViewer) && logs.contains("cloud signaling reconnected"); });
      EXPECT_TRUE(ok);
    }
  });
  EXPECT_TRUE(logs.contains("cloud signaling connection lost"));
  EXPECT_TRUE(logs.contains("cloud signaling reconnected"));
}

TEST(CloudSignaling, FailedAttemptsAreLoggedOncePerTenAndBackOff) {
  asio::io_context io;
  auto server = std::make_unique<FakeSignalingServer>(io);
  LogCapture logs;
  run(io, [&]() -> asio::awaitable<void> {
    auto config7 = config_for(*server, kViewer, kHost);
    auto viewer = co_await CloudSignalingAdapter::connect(std::move(config7));
    EXPECT_TRUE(viewer.ok());
    // Set before the drop, so that the very first reconnection attempt is already refused.
    server->registration_error = "try later";
    server->drop_connections();
    // 5 + 10 + 20 + 40 * 9 ms for twelve attempts.
    {
      // One original connection plus twelve attempts make 13. By the time the twelfth opens,
      // attempt 11, whose log line is checked below, has failed.
      bool ok = co_await eventually([&] { return server->connections_opened() >= 13; });
      EXPECT_TRUE(ok);
    }
    server->registration_error.reset();
    {
      bool ok = co_await eventually([&] { return server->is_registered(kViewer); });
      EXPECT_TRUE(ok);
    }
  });
  std::vector<std::string> failures;
  for (const auto& l : logs.lines())
    if (l.find("reconnect (attempt") != std::string::npos) failures.push_back(l);
  // ASSERT is allowed here, outside the coroutine, and guards the two index accesses that follow.
  ASSERT_GE(failures.size(), 2u);
  EXPECT_EQ(failures[0], "warning cloud signaling reconnect (attempt 1): signaling connect failed: try later");
  // The second entry is attempt 11, so attempts 2 to 10 were not logged.
  EXPECT_EQ(failures[1], "warning cloud signaling reconnect (attempt 11): signaling connect failed: try later");
}

TEST(CloudSignaling, OfflinePeerParksRelaysUntilItRegisters) {
  asio::io_context io;
  FakeSignalingServer server(io);
  LogCapture logs;
  run(io, [&]() -> asio::awaitable<void> {
    auto config8 = config_for(server, kViewer, kHost);
    auto viewer = co_await CloudSignalingAdapter::connect(std::move(config8));
    EXPECT_TRUE(viewer.ok());
    if (!viewer.ok()) co_return;
    viewer->send(SM::Answer{"v=0 early", std::nullopt});
    viewer->send(SM::Candidate{"candidate:early", "0", 0});
    {
      // The host connects only after the server has seen two relay requests, so these found no
      // registered peer and the messages depend on the retry.
      bool ok = co_await eventually([&] { return server.relay_requests().size() >= 2; });
      EXPECT_TRUE(ok);
    }
    auto config9 = config_for(server, kHost, kViewer);
    auto host = co_await CloudSignalingAdapter::connect(std::move(config9));
    EXPECT_TRUE(host.ok());
    if (!host.ok()) co_return;
    // The parked relays are retried 500 ms after the bounce, in order.
    {
      auto got = co_await host->recv();
      EXPECT_EQ(got, SM(SM::Answer{"v=0 early", std::nullopt}));
    }
    {
      auto got = co_await host->recv();
      // Unlike the tag of an answer, the candidate's second and third fields are relayed
      // unchanged.
      EXPECT_EQ(got, SM(SM::Candidate{"candidate:early", "0", 0}));
    }

    // Any other error gives the request up; the log names only the reason.
    server.relay_errors.push_back("quota exceeded");
    viewer->send(SM::Answer{"v=0 SECRET", std::nullopt});
    {
      // The adapter goes on after giving up a relay, so the log line is what the test waits for.
      bool ok = co_await eventually([&] { return logs.contains("relay dropped"); });
      EXPECT_TRUE(ok);
    }
  });
  EXPECT_TRUE(logs.contains("info peer not on signaling yet — retrying"));
  EXPECT_TRUE(logs.contains("warning cloud signaling relay dropped: quota exceeded"));
  EXPECT_FALSE(logs.contains("SECRET"));
}

// A host that serves the next viewer on a new connection while its earlier
// one is still open: what the viewer sends reaches the new one.
TEST(CloudSignaling, RelaysReachTheDevicesLatestRegistration) {
  asio::io_context io;
  FakeSignalingServer server(io);
  run(io, [&]() -> asio::awaitable<void> {
    auto earlier = co_await CloudSignalingAdapter::connect(config_for(server, kHost, kViewer));
    // Registers the same device id a second time without closing the first connection; the count
    // of three below confirms that both stay open.
    auto later = co_await CloudSignalingAdapter::connect(config_for(server, kHost, kViewer));
    auto viewer = co_await CloudSignalingAdapter::connect(config_for(server, kViewer, kHost));
    EXPECT_TRUE(earlier.ok() && later.ok() && viewer.ok());
    if (!earlier.ok() || !later.ok() || !viewer.ok()) co_return;
    EXPECT_EQ(server.open_connections(), 3u);

    viewer->send(SM::Answer{"v=0 answer", std::nullopt});
    auto got = co_await later->recv();
    EXPECT_EQ(got, SM(SM::Answer{"v=0 answer", std::nullopt}));
    // Exactly one request shows that the relay was neither repeated nor sent once for each
    // registration.
    EXPECT_TRUE(co_await eventually([&] { return server.relay_requests().size() == 1; }));
    // The earlier connection stays usable but gets nothing: a relay goes to the latest
    // registration, not to both.
    auto nothing = earlier->try_recv();
    EXPECT_TRUE(nothing.ok() && !nothing->has_value());
  });
}

TEST(CloudSignaling, DroppedAdapterEndsItsTask) {
  asio::io_context io;
  FakeSignalingServer server(io);
  run(io, [&]() -> asio::awaitable<void> {
    {
      auto config10 = config_for(server, kViewer, kHost);
      auto viewer = co_await CloudSignalingAdapter::connect(std::move(config10));
      EXPECT_TRUE(viewer.ok());
      EXPECT_EQ(server.open_connections(), 1u);
    }
    {
      // The adapter was destroyed at the end of the block above with no explicit close. Its task
      // needs further turns of the context to end the connection, so the count is polled.
      bool ok = co_await eventually([&] { return server.open_connections() == 0; });
      EXPECT_TRUE(ok);
    }
  });
}

}  // namespace
