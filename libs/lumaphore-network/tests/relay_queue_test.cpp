/*
 * Drives RelayQueue through sending, bouncing, retrying and reconnecting. Requests go out at once
 * until one bounces with "target device offline"; from then on new ones are parked until due()
 * releases the whole batch. Acknowledgements and errors carry no request id, so they apply to the
 * oldest request in flight. Time is passed in as an argument, which lets the tests step through
 * deadlines without sleeping.
 */
#include <gtest/gtest.h>

#include "lumaphore/network/relay_queue.hpp"

namespace {

using lumaphore::network::RelayQueue;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const RelayQueue::Instant t0{};

TEST(RelayQueue, EmptyQueueSendsAtOnce) {
  RelayQueue q;
  EXPECT_EQ(q.submit("A", t0), "A");
  EXPECT_EQ(q.in_flight(), Strings{"A"});
  EXPECT_FALSE(q.retry_at());
  q.on_relayed();
  q.on_relayed();  // nothing in flight: no change
  EXPECT_TRUE(q.in_flight().empty());
  EXPECT_FALSE(q.on_error("target device offline", t0));
}

// A, B and C are in flight when A bounces at 2 s, setting the retry for 2.5 s. D is parked, B is
// acknowledged, and C's bounce slots in after A but ahead of D, which was never sent. The bounced
// count of 2 covers A and C and returns to 0 once due() releases the batch.
TEST(RelayQueue, BouncedRequestsResendInBounceOrderAheadOfLaterOnes) {
  RelayQueue q;
  ASSERT_TRUE(q.submit("A", t0));
  ASSERT_TRUE(q.submit("B", t0));
  ASSERT_TRUE(q.submit("C", t0));
  EXPECT_FALSE(q.on_error("target device offline", t0 + 2s));
  EXPECT_EQ(q.retry_at(), t0 + 2s + 500ms);
  EXPECT_FALSE(q.submit("D", t0 + 2100ms));  // parked behind A
  q.on_relayed();                             // B
  EXPECT_FALSE(q.on_error("target device offline", t0 + 2200ms));  // C, between A and D
  EXPECT_EQ(q.retry_at(), t0 + 2s + 500ms);  // an existing deadline stays
  EXPECT_EQ(q.parked(), (Strings{"A", "C", "D"}));
  EXPECT_EQ(q.bounced(), 2u);
  EXPECT_TRUE(q.due(t0 + 2400ms).empty());  // not yet
  EXPECT_EQ(q.due(t0 + 2500ms), (Strings{"A", "C", "D"}));
  EXPECT_FALSE(q.retry_at());
  EXPECT_EQ(q.bounced(), 0u);
  EXPECT_EQ(q.in_flight(), (Strings{"A", "C", "D"}));
}

TEST(RelayQueue, DueWaitsForRequestsInFlight) {
  RelayQueue q;
  q.submit("A", t0);
  q.submit("B", t0);
  q.on_error("target device offline", t0 + 1s);
  // The deadline of 1 s + 500 ms has come, but B is still unanswered, so nothing is released and
  // the deadline moves to 100 ms after this call. Resending A now would put it in flight behind B.
  EXPECT_TRUE(q.due(t0 + 1500ms).empty());
  EXPECT_EQ(q.retry_at(), t0 + 1600ms);
  EXPECT_TRUE(q.due(t0 + 1600ms).empty());
  EXPECT_EQ(q.retry_at(), t0 + 1700ms);
  q.on_relayed();  // B
  EXPECT_EQ(q.due(t0 + 1700ms), Strings{"A"});
}

TEST(RelayQueue, OfflineGraceCountsWholeSecondsFromFirstSubmission) {
  RelayQueue q;
  q.submit("A", t0);
  // 29.9 s counts as 29 whole seconds, still under the limit of 30, so A is parked again and not
  // dropped.
  EXPECT_FALSE(q.on_error("target device offline", t0 + 29900ms));
  ASSERT_EQ(q.due(t0 + 30500ms), Strings{"A"});  // resending keeps the first instant
  // Measured from the first submission this is exactly 30 s, so A is dropped and the message is
  // returned. Had the resend restarted the count, A would have been parked once more.
  auto dropped = q.on_error("target device offline", t0 + 30s);
  EXPECT_EQ(dropped, "peer still offline after 30s");
  EXPECT_TRUE(q.parked().empty());
}

TEST(RelayQueue, OtherErrorsGiveUpTheOldestRequest) {
  RelayQueue q;
  q.submit("{\"a\":1}", t0);
  q.submit("B", t0);
  // An error other than the offline one is not retried: the oldest request leaves the queue, and
  // its text is appended to the returned message.
  EXPECT_EQ(q.on_error("quota exceeded", t0), "quota exceeded: {\"a\":1}");
  EXPECT_EQ(q.in_flight(), Strings{"B"});
  EXPECT_FALSE(q.retry_at());
}

TEST(RelayQueue, ReconnectParksEverythingUnacknowledged) {
  RelayQueue q;
  q.submit("A", t0);
  q.submit("B", t0);
  q.on_error("target device offline", t0);
  q.submit("D", t0);
  q.on_reconnect(t0 + 5s);
  // Before the reconnect B was in flight with A and D parked. Requests in flight go to the front,
  // giving B, A, D, and the deadline becomes the reconnect instant, so the batch is due at once.
  EXPECT_EQ(q.parked(), (Strings{"B", "A", "D"}));
  EXPECT_TRUE(q.in_flight().empty());
  EXPECT_EQ(q.retry_at(), t0 + 5s);
  EXPECT_EQ(q.bounced(), 0u);
  EXPECT_EQ(q.due(t0 + 5s), (Strings{"B", "A", "D"}));

  RelayQueue empty;
  empty.submit("X", t0);
  empty.on_relayed();
  empty.on_reconnect(t0);
  // With nothing left to resend, a reconnect sets no deadline.
  EXPECT_FALSE(empty.retry_at());
}

}  // namespace
