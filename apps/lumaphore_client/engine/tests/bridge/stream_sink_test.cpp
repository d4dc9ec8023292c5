/*
 * Runs StreamSink against a recording runtime in place of the real receiver, checking the bytes
 * that reach a port, when the close message goes out and what add returns when nothing can be
 * delivered. An item passes from add through the installed posting function into its port's queue,
 * from which the test takes it. In the messages checked here, the first byte is 0 for an item and
 * 2 for the close.
 */
#include "bridge/stream_sink.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine_calls.hpp"
#include "recording_runtime.hpp"

namespace lumaphore::engine::bridge {
namespace {

using testing::Bytes;
using testing::RecordingRuntime;

// The runtime is one shared instance, so its state must be reset for each test. SetUp also
// installs the posting function again, because some tests remove it or shut it down.
class StreamSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.reset();
    engine_set_post_object(&RecordingRuntime::post_object);
  }
  void TearDown() override {
    rt_.collect_all();
    EXPECT_EQ(rt_.bad_finalizations(), 0u);
    EXPECT_EQ(rt_.finalizers_called(), rt_.posts_taken()) << "every taken object finalized once";
  }
  RecordingRuntime& rt_ = RecordingRuntime::instance();
};

TEST_F(StreamSinkTest, ItemsArePostedAndTheLastDropCloses) {
  const auto port = rt_.open_port();
  {
    // The sinks live in an inner scope so that the close is already queued when take_all runs.
    StreamSink<std::string> sink(port);
    auto copy = sink;
    EXPECT_TRUE(copy.same_sink(sink));
    EXPECT_TRUE(sink.add("abc"));
    EXPECT_TRUE(copy.add(""));
    { auto third = copy; }
    EXPECT_EQ(rt_.queued(port), 2u) << "dropping one copy of three closes nothing";
  }
  const auto got = rt_.take_all(port);
  ASSERT_EQ(got.size(), 3u);
  // 0 for an item, then the length 3 as four little-endian bytes, then the text.
  EXPECT_EQ(got[0], (Bytes{0, 3, 0, 0, 0, 'a', 'b', 'c'}));
  // An empty string is still an item, with length 0, and not a close.
  EXPECT_EQ(got[1], (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(got[2], (Bytes{2}));
}

TEST_F(StreamSinkTest, RecordItemsAreEncodedFieldByField) {
  const auto port = rt_.open_port();
  {
    StreamSink<boundary::HostCursorFrame> sink(port);
    EXPECT_TRUE(sink.add(boundary::HostCursorFrame{}));
    boundary::HostCursorFrame f;
    f.position = boundary::HostCursorPosition{0.5, 1.0, true};
    EXPECT_TRUE(sink.add(f));
  }
  const auto got = rt_.take_all(port);
  ASSERT_EQ(got.size(), 3u);
  // After the item byte, one zero for each of the two absent fields.
  EXPECT_EQ(got[0], (Bytes{0, 0, 0}));
  // The item byte, 00 for the absent field, 01 for the position that is present, then 0.5 and 1.0
  // as little-endian doubles and 01 for true.
  EXPECT_EQ(testing::to_hex(got[1]), "000001000000000000e03f000000000000f03f01");
  EXPECT_EQ(got[2], (Bytes{2}));
}

TEST_F(StreamSinkTest, AClosedPortRefusesAndTheEngineKeepsItsBytes) {
  const auto port = rt_.open_port();
  StreamSink<std::string> sink(port);
  rt_.close_port(port);
  EXPECT_FALSE(sink.add("lost"));
  EXPECT_EQ(rt_.posts_refused(), 1u);
  // No receiver will finalize a refused message, so its memory must already be released here.
  EXPECT_EQ(rt_.live_objects(), 0u);
}

TEST_F(StreamSinkTest, WithoutAPostingFunctionNothingIsDelivered) {
  engine_set_post_object(nullptr);
  const auto port = rt_.open_port();
  { StreamSink<std::string> sink(port); EXPECT_FALSE(sink.add("x")); }
  // Dropping the sink queued no close message either.
  EXPECT_EQ(rt_.queued(port), 0u);
}

TEST_F(StreamSinkTest, ItemsFromManyThreadsAllArrive) {
  const auto port = rt_.open_port();
  constexpr int kThreads = 4;
  constexpr int kItems = 200;
  {
    StreamSink<std::uint64_t> sink(port);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([sink, t] {
        // Each number is unique: thread 2 at item 5 sends 405. Together they cover 0 to 799.
        for (int i = 0; i < kItems; ++i) sink.add(static_cast<std::uint64_t>(t * kItems + i));
      });
    // Joined before sink leaves its scope, so the last copy goes after all adds.
    for (auto& t : threads) t.join();
  }
  const auto got = rt_.take_all(port);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kItems + 1));
  EXPECT_EQ(got.back(), (Bytes{2})) << "close comes after every item";
  std::vector<bool> seen(kThreads * kItems);
  // Leaves out the final close message. The order between threads is not checked, only that each
  // number arrived.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    testing::EnvelopeReader r(got[i]);
    ASSERT_EQ(r.action(), 0);
    seen[r.u64()] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST_F(StreamSinkTest, AfterTheLastShutdownCallbackEveryPostSucceedsAndGoesNowhere) {
  const auto port = rt_.open_port();
  auto first = engine_create_shutdown_callback();
  auto second = engine_create_shutdown_callback();
  StreamSink<std::string> sink(port);
  first();
  EXPECT_TRUE(sink.add("still delivered"));
  EXPECT_EQ(rt_.queued(port), 1u);
  second();
  // Reports success although nothing is queued, unlike a missing posting function, where add
  // returns false.
  EXPECT_TRUE(sink.add("discarded"));
  rt_.close_port(port);
  EXPECT_TRUE(sink.add("discarded even to a closed port"));
  EXPECT_EQ(rt_.queued(port), 1u);
  engine_set_post_object(&RecordingRuntime::post_object);  // the rest of the suite posts again
}

}  // namespace
}  // namespace lumaphore::engine::bridge
