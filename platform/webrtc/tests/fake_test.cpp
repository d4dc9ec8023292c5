#include "lumaphore/webrtc/fake.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace lumaphore::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FakeDataChannel, MessagesBeforeTheHandlerAreDeliveredInOrder) {
  boost::asio::io_context io;
  auto channel = std::make_shared<FakeDataChannel>(io.get_executor(), "ctrl");
  channel->receive({1});
  channel->receive({2});
  io.run();
  io.restart();
  std::vector<Bytes> got;
  channel->on_message([&](std::span<const std::uint8_t> b, bool) { got.emplace_back(b.begin(), b.end()); });
  channel->receive({3});
  io.run();
  EXPECT_EQ(got, (std::vector<Bytes>{{1}, {2}, {3}}));
}

TEST(FakeDataChannel, SendsOnlyWhenOpenAndRecordsThem) {
  boost::asio::io_context io;
  auto channel = std::make_shared<FakeDataChannel>(io.get_executor(), "ptr", false);
  int opened = 0, closed = 0;
  channel->on_open([&] { ++opened; });
  channel->on_close([&] { ++closed; });
  EXPECT_FALSE(channel->send(Bytes{1}).ok());
  channel->open();
  ASSERT_TRUE(channel->send(Bytes{7, 8}).ok());
  ASSERT_TRUE(channel->send_text("hi").ok());
  channel->fail_sends("broken");
  auto failed = channel->send(Bytes{9});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "broken");
  channel->remote_close();
  io.run();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, 1);
  ASSERT_EQ(channel->sent().size(), 2u);
  EXPECT_EQ(channel->sent()[0].bytes, (Bytes{7, 8}));
  EXPECT_FALSE(channel->sent()[1].binary);
  EXPECT_EQ(channel->state(), DataChannelState::Closed);
}

TEST(FakePeerConnection, ScriptedOfferAnswerAndStackEvents) {
  boost::asio::io_context io;
  auto pc = std::make_shared<FakePeerConnection>(io.get_executor());
  FakePeerConnection::Script script;
  script.answer_sdp = "v=0\r\nanswer\r\n";
  script.gathered_lines = "a=candidate:1\r\n";
  script.set_remote_error = std::nullopt;
  pc->script(script);

  std::vector<std::string> steps;
  std::vector<IceConnectionState> states;
  std::vector<std::optional<IceCandidate>> candidates;
  pc->on_ice_connection_state([&](IceConnectionState s) { states.push_back(s); });
  pc->on_local_candidate([&](std::optional<IceCandidate> c) { candidates.push_back(c); });
  pc->set_remote_offer("offer", [&](Result<void, Error> r) {
    steps.push_back(r.ok() ? "remote" : r.error());
    pc->create_answer([&](Result<std::string, Error> a) {
      steps.push_back(*a);
      pc->set_local_answer(*a, [&](Result<void, Error> r2) { steps.push_back(r2.ok() ? "local" : r2.error()); });
    });
  });
  pc->emit_local_candidate(IceCandidate{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0});
  pc->emit_local_candidate(std::nullopt);
  pc->set_ice_connection_state(IceConnectionState::Connected);
  io.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"remote", "v=0\r\nanswer\r\n", "local"}));
  EXPECT_EQ(pc->local_description(), "v=0\r\nanswer\r\na=candidate:1\r\n");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_FALSE(candidates[1].has_value());
  EXPECT_EQ(states, std::vector<IceConnectionState>{IceConnectionState::Connected});
  EXPECT_EQ(pc->record().remote_offers, std::vector<std::string>{"offer"});

  // Failures come back as the stack's text; after close no handler runs.
  script.set_remote_error = "bad offer";
  pc->script(script);
  std::optional<std::string> error;
  pc->set_remote_offer("x", [&](Result<void, Error> r) { error = r.ok() ? "" : r.error(); });
  bool closed = false;
  pc->close([&] { closed = true; });
  pc->set_ice_connection_state(IceConnectionState::Failed);
  io.restart();
  io.run();
  EXPECT_EQ(error, "bad offer");
  EXPECT_TRUE(closed);
  EXPECT_EQ(states.size(), 1u);
  EXPECT_TRUE(pc->record().closed);
}

}  // namespace
}  // namespace lumaphore::webrtc

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumaphore/webrtc/async.hpp"

namespace lumaphore::webrtc {
namespace {

TEST(AsyncCalls, AnswerFlowAwaited) {
  boost::asio::io_context io;
  auto pc = std::make_shared<FakePeerConnection>(io.get_executor());
  FakePeerConnection::Script script;
  script.answer_sdp = "v=0\r\na\r\n";
  script.add_candidate_error = "no remote description";
  pc->script(script);
  std::vector<std::string> steps;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto use = boost::asio::use_awaitable;
        auto r = co_await async_set_remote_offer(pc, "offer", use);
        steps.push_back(r.ok() ? "remote" : r.error());
        auto answer = co_await async_create_answer(pc, use);
        steps.push_back(answer.ok() ? *answer : answer.error());
        r = co_await async_set_local_answer(pc, *answer, use);
        steps.push_back(r.ok() ? "local" : r.error());
        // A named value: GCC 12 mishandles aggregate temporaries inside co_await.
        IceCandidate candidate{"candidate:x", std::nullopt, 0};
        r = co_await async_add_remote_candidate(pc, std::move(candidate), use);
        steps.push_back(r.ok() ? "added" : r.error());
        co_await async_close(pc, use);
        steps.push_back("closed");
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"remote", "v=0\r\na\r\n", "local", "no remote description", "closed"}));
}

}  // namespace
}  // namespace lumaphore::webrtc
