#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "loopback.hpp"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/network/signaling.hpp"
#include "lumaphore/network/websocket.hpp"
#include "tls_fixtures.hpp"

namespace {

namespace net = lumaphore::network;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::SessionKey;
using net::SignalingClient;
using net::SignalingError;
using net::SignalingHost;
using net::SignalingMessage;
using net::TagPurpose;
using net::WebSocket;
using net::test::tcp;
using SM = SignalingMessage;
using lumaphore::Result;

asio::awaitable<WebSocket> accept_ws(tcp::acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto ws = co_await WebSocket::accept(std::move(socket));
  EXPECT_TRUE(ws.ok());
  co_return std::move(ws).value();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(WsUrl, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://h:1/x", "ws://h:1/x"},
      {"wss://h", "wss://h"},
      {"127.0.0.1:9848", "ws://127.0.0.1:9848"},
      {"WS://h", "ws://WS://h"},
      {"ws:/h", "ws://ws:/h"},
      {"", "ws://"},
      {" 10.0.0.2:1 ", "ws:// 10.0.0.2:1 "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::ws_url(in), out);
}

TEST(UrlWithoutQuery, WhatErrorTextsAndLogsShow) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://coord.example/signal?token=abc#x", "wss://coord.example/signal"},
      {"wss://user:secret@coord.example/signal", "wss://coord.example/signal"},
      {"ws://dev@127.0.0.1:8080/signal?t=1", "ws://127.0.0.1:8080/signal"},
      {"ws://127.0.0.1:9848", "ws://127.0.0.1:9848"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::url_without_query(in), out);
}

TEST(SignalingError, DisplayTexts) {
  EXPECT_EQ(SignalingError(SignalingError::Connect{"x"}).to_string(), "signaling connect failed: x");
  EXPECT_EQ(SignalingError(SignalingError::WebSocket{"y"}).to_string(), "signaling websocket: y");
  EXPECT_EQ(SignalingError(SignalingError::Timeout{}).to_string(), "signaling timed out waiting for peer");
  EXPECT_EQ(SignalingError(SignalingError::Closed{}).to_string(), "signaling channel closed");
}

// The host's side of the exchange as a host program would run it.
asio::awaitable<std::string> host_side(tcp::acceptor& acceptor, SessionKey registered) {
  auto host = SignalingHost::start(co_await accept_ws(acceptor));
  const std::string nonce = net::new_nonce();
  host.send(SM::Challenge{nonce});
  auto auth = co_await host.recv();
  if (!auth || !auth->get_if<SM::Auth>()) co_return "no auth";
  const auto& a = *auth->get_if<SM::Auth>();
  auto key = registered.id() == a.key_id ? std::optional(registered) : std::nullopt;
  if (!key || !key->verify(TagPurpose::Auth, nonce, "", a.tag)) {
    host.send(SM::Rejected{"unknown session key"});
    co_await sleep_for(20ms);
    co_return "rejected";
  }
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  host.send(SM::Offer{offer, key->tag(TagPurpose::Offer, nonce, offer)});
  auto answer = co_await host.recv();
  if (!answer || !answer->get_if<SM::Answer>()) co_return "no answer";
  const auto& ans = *answer->get_if<SM::Answer>();
  if (!ans.auth || !key->verify(TagPurpose::Answer, nonce, ans.sdp, *ans.auth)) co_return "bad answer tag";
  co_return "ok";
}

// The viewer's side: answers the challenge, checks the offer, answers it.
asio::awaitable<std::string> viewer_side(const std::string& url, SessionKey key) {
  auto client = co_await SignalingClient::connect(url);
  if (!client.ok()) co_return client.error().to_string();
  std::string nonce;
  for (;;) {
    auto m = co_await client->recv();
    if (!m) co_return "closed";
    if (auto* c = m->get_if<SM::Challenge>()) {
      nonce = c->nonce;
      client->send(SM::Auth{key.id(), key.tag(TagPurpose::Auth, nonce, "")});
    } else if (auto* o = m->get_if<SM::Offer>()) {
      if (!o->auth || !key.verify(TagPurpose::Offer, nonce, o->sdp, *o->auth)) co_return "offer not authentic";
      const std::string answer = "v=0\r\nanswer\r\n";
      client->send(SM::Answer{answer, key.tag(TagPurpose::Answer, nonce, answer)});
      co_return "answered";
    } else if (auto* r = m->get_if<SM::Rejected>()) {
      co_return "rejected: " + r->reason;
    }
  }
}

TEST(LanSignaling, ChallengeAuthOfferAnswerWithRealTags) {
  asio::io_context io;
  auto acceptor = net::test::listen_loopback(io);
  const auto key = SessionKey::generate();
  auto [host, viewer] = net::test::run_bounded(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto url = net::ws_url(net::test::loopback_addr(acceptor));
    auto results = co_await (host_side(acceptor, key) && viewer_side(url, key));
    co_return std::pair(std::get<0>(results), std::get<1>(results));
  });
  EXPECT_EQ(viewer, "answered");
  EXPECT_EQ(host, "ok");
}

TEST(LanSignaling, WrongKeyIsRejected) {
  asio::io_context io;
  auto acceptor = net::test::listen_loopback(io);
  auto [host, viewer] = net::test::run_bounded(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto url = net::ws_url(net::test::loopback_addr(acceptor));
    auto results = co_await (host_side(acceptor, SessionKey::generate()) && viewer_side(url, SessionKey::generate()));
    co_return std::pair(std::get<0>(results), std::get<1>(results));
  });
  EXPECT_EQ(host, "rejected");
  EXPECT_EQ(viewer, "rejected: unknown session key");
}

TEST(LanSignaling, OfferWithWrongTagIsNotAuthentic) {
  asio::io_context io;
  auto acceptor = net::test::listen_loopback(io);
  const auto key = SessionKey::generate();
  auto viewer = net::test::run_bounded(io, [&]() -> asio::awaitable<std::string> {
    auto url = net::ws_url(net::test::loopback_addr(acceptor));
    auto host_task = [&]() -> asio::awaitable<void> {
      auto host = SignalingHost::start(co_await accept_ws(acceptor));
      host.send(SM::Challenge{"n1"});
      (void)co_await host.recv();
      // Tagged for another SDP than the one sent.
      host.send(SM::Offer{"v=0 real", key.tag(TagPurpose::Offer, "n1", "v=0 other")});
      co_await sleep_for(20ms);
    };
    auto results = co_await (host_task() && viewer_side(url, key));
    co_return results;
  });
  EXPECT_EQ(viewer, "offer not authentic");
}

TEST(LanSignaling, HostGoingAwayEndsTheChannelAfterQueuedMessages) {
  asio::io_context io;
  auto acceptor = net::test::listen_loopback(io);
  net::test::run_bounded(io, [&]() -> asio::awaitable<void> {
    auto url = net::ws_url(net::test::loopback_addr(acceptor));
    auto host_task = [&]() -> asio::awaitable<void> {
      auto ws = co_await accept_ws(acceptor);
      // Noise the viewer must skip, then two messages, then the close.
      (void)co_await ws.write_text("not json");
      (void)co_await ws.write_text(R"({"type":"Offer","sdp":"x"})");
      const std::uint8_t bin[] = {1, 2, 3};
      (void)co_await ws.write_binary(bin);
      (void)co_await ws.ping();
      (void)co_await ws.write_text(R"({"type":"challenge","nonce":"a"})");
      (void)co_await ws.write_text(R"({"type":"ready"})");
      co_await ws.close();
    };
    auto viewer_task = [&]() -> asio::awaitable<void> {
      auto client = co_await SignalingClient::connect(url);
      EXPECT_TRUE(client.ok());
      co_await sleep_for(50ms);
      auto first = co_await client->recv();
      auto second = co_await client->recv();
      EXPECT_TRUE(first && second);
      if (!first || !second) co_return;
      EXPECT_EQ(*first, SM(SM::Challenge{"a"}));
      EXPECT_EQ(*second, SM(SM::Ready{}));
      {
      auto got = co_await client->recv();
      EXPECT_FALSE(got);
    }
      auto t = client->try_recv();
      EXPECT_TRUE(!t.ok() && t.error() == SignalingError(SignalingError::Closed{}));
      client->send(SM::Ready{});  // dropped without a trace
    };
    co_await (host_task() && viewer_task());
  });
}

TEST(LanSignaling, ViewerDropEndsTheHostsChannelAndTryRecvIsNoneWhileRecvWaits) {
  asio::io_context io;
  auto acceptor = net::test::listen_loopback(io);
  net::test::run_bounded(io, [&]() -> asio::awaitable<void> {
    auto url = net::ws_url(net::test::loopback_addr(acceptor));
    std::optional<SignalingHost> host;
    auto host_task = [&]() -> asio::awaitable<void> { host.emplace(SignalingHost::start(co_await accept_ws(acceptor))); };
    auto viewer = co_await (host_task() && SignalingClient::connect(url));
    EXPECT_TRUE(viewer.ok());
    if (!viewer.ok()) co_return;
    {
      auto client = std::move(viewer).value();
      auto waiting = [&]() -> asio::awaitable<std::optional<SM>> { co_return co_await client.recv(); };
      auto probe = [&]() -> asio::awaitable<void> {
        co_await sleep_for(5ms);
        auto t = client.try_recv();
        EXPECT_TRUE(t.ok() && !t->has_value());
        host->send(SM::Ready{});
      };
      auto got = co_await (waiting() && probe());
      EXPECT_EQ(got, SM(SM::Ready{}));
      auto none = host->try_recv();
      EXPECT_TRUE(none.ok() && !none->has_value());
    }
    // Every copy of the client is gone: its pump drops the connection.
    {
      auto got = co_await host->recv();
      EXPECT_FALSE(got);
    }
    EXPECT_FALSE(host->try_recv().ok());
    for (int i = 0; i < 2000 && !host->finished(); ++i) co_await sleep_for(5ms);  // its pump is ending
    EXPECT_TRUE(host->finished());
  });
}

TEST(LanSignaling, FloodingPeerAndOversizedFrameEndTheChannel) {
  for (bool oversized : {false, true}) {
    asio::io_context io;
    auto acceptor = net::test::listen_loopback(io);
    std::size_t received = 0;
    bool host_done_writing = false;
    net::test::run_bounded(io, [&]() -> asio::awaitable<void> {
      auto url = net::ws_url(net::test::loopback_addr(acceptor));
      auto host_task = [&]() -> asio::awaitable<void> {
        auto ws = co_await accept_ws(acceptor);
        if (oversized) {
          (void)co_await ws.write_text(R"({"type":"ready"})");
          (void)co_await ws.write_text(R"({"type":"rejected","reason":")" +
                                 std::string(net::kMaxSignalingMessageBytes, 'x') + "\"}");
        } else {
          for (std::size_t i = 0; i < net::kMaxIncomingSignalingMessages + 10; ++i) {
            if (!(co_await ws.write_text(R"({"type":"ready"})")).ok()) break;
          }
        }
        host_done_writing = true;
        (void)co_await ws.read();
      };
      auto viewer_task = [&]() -> asio::awaitable<void> {
        auto client = co_await SignalingClient::connect(url);
        EXPECT_TRUE(client.ok());
        while (!host_done_writing) co_await sleep_for(5ms);  // let the peer fill the queue
        while (co_await client->recv()) ++received;
      };
      co_await (host_task() && viewer_task());
    });
    EXPECT_EQ(received, oversized ? 1u : net::kMaxIncomingSignalingMessages) << oversized;
  }
}

TEST(LanSignaling, ConnectFailuresCarryTheUrl) {
  asio::io_context io;
  std::string url;
  {
    auto acceptor = net::test::listen_loopback(io);
    url = net::ws_url(net::test::loopback_addr(acceptor));
  }  // closed: nothing listens there now
  auto refused = net::test::run_bounded(io, [&]() -> asio::awaitable<Result<SignalingClient, SignalingError>> {
    co_return co_await SignalingClient::connect(url);
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().to_string().starts_with("signaling connect failed: " + url + ": ")) << refused.error().to_string();

  auto bad = net::test::run_bounded(io, [&]() -> asio::awaitable<Result<SignalingClient, SignalingError>> {
    co_return co_await SignalingClient::connect("http://127.0.0.1:1/");
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().get_if<SignalingError::Connect>(), nullptr);
}

TEST(LanSignaling, SilentListenerTimesOutAndCancelStopsTheAttempt) {
  asio::io_context io;
  auto acceptor = net::test::listen_loopback(io);  // accepts (kernel backlog) but never answers
  auto url = net::ws_url(net::test::loopback_addr(acceptor));
  auto timed = net::test::run_bounded(io, [&]() -> asio::awaitable<Result<SignalingClient, SignalingError>> {
    net::SignalingConnectOptions options;
    options.timeout = 50ms;
    co_return co_await SignalingClient::connect(url, options);
  }, 5s);
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().to_string(), "signaling connect failed: " + url + ": timed out");

  auto cancelled = net::test::run_bounded(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer stop(co_await asio::this_coro::executor, 30ms);
    net::SignalingConnectOptions options;
    options.timeout = std::nullopt;
    auto r = co_await (SignalingClient::connect(url, options) ||
                       stop.async_wait(asio::use_awaitable));
    co_return r.index();
  }, 5s);
  EXPECT_EQ(cancelled, 1u);
}

// wss:// verifies the certificate chain and the host name.
TEST(LanSignaling, TlsVerifiesCertificateAndHostName) {
  namespace ssl = asio::ssl;
  auto make_server_ctx = [](const char* cert, const char* key) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(std::string_view(cert)));
    ctx->use_private_key(asio::buffer(std::string_view(key)), ssl::context::pem);
    return ctx;
  };
  struct Case {
    const char* cert;
    const char* key;
    bool trust_ca;
    bool ok;
  };
  const Case cases[] = {
      {net::test_tls::k_good_pem, net::test_tls::k_good_key, true, true},
      {net::test_tls::k_good_pem, net::test_tls::k_good_key, false, false},
      {net::test_tls::k_wrong_pem, net::test_tls::k_wrong_key, true, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto acceptor = net::test::listen_loopback(io);
    auto url = "wss://" + net::test::loopback_addr(acceptor) + "/signal";
    auto ctx = make_server_ctx(c.cert, c.key);
    auto outcome = net::test::run_bounded(io, [&]() -> asio::awaitable<std::string> {
      auto server = [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        net::WsOptions options;
        options.timeout = 2s;
        auto ws = co_await WebSocket::accept_tls(std::move(socket), ctx, options);
        if (ws.ok()) {
          auto host = SignalingHost::start(std::move(ws).value());
          host.send(SM::Ready{});
          (void)co_await host.recv();
        }
      };
      auto viewer = [&]() -> asio::awaitable<std::string> {
        net::SignalingConnectOptions o;
        if (c.trust_ca) o.extra_ca_pem = net::test_tls::k_ca_pem;
        auto client = co_await SignalingClient::connect(url, o);
        if (!client.ok()) co_return client.error().to_string();
        auto m = co_await client->recv();
        co_return m && *m == SM(SM::Ready{}) ? "ok" : "no message";
      };
      auto r = co_await (server() && viewer());
      co_return r;
    });
    if (c.ok) {
      EXPECT_EQ(outcome, "ok");
    } else {
      EXPECT_TRUE(outcome.starts_with("signaling connect failed: " + url + ": TLS handshake failed")) << outcome;
    }
  }
}

}  // namespace
