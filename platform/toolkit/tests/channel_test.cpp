/*
 * Tests the value codec and the method channel that carries such values. The codec tests encode
 * values and decode them again, or feed in broken bytes and expect an error result. The channel
 * tests share a fixture in which a fake scheduler drives the messenger: a call is made first, the
 * handler runs when the test calls run_microtasks, and the answer is checked after that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/fake_scheduler.hpp"

namespace lumaphore::toolkit {
namespace {

// Mixes what a flat value would not cover: lists and maps inside a map, an empty list, a null
// element, and keys that are an integer or null.
Value nested() {
  return Value(ValueMap{
      {Value("list"), Value(ValueList{Value(1), Value(std::int64_t{-2}), Value(ValueList{}), Value()})},
      {Value(7), Value(ValueMap{{Value("deep"), Value(Bytes{0, 255})}})},
      {Value(), Value(false)},
  });
}

TEST(ValueCodec, EveryValueTypeRoundTrips) {
  // The 300-character text needs a two-byte length, and 1 << 40 does not fit an int32. NaN can be
  // compared here because Value compares doubles by their bits, which also tells -0.0 from 0.0.
  const Value cases[] = {
      Value(),
      Value(true),
      Value(false),
      Value(std::int32_t{0}),
      Value(std::numeric_limits<std::int32_t>::min()),
      Value(std::numeric_limits<std::int32_t>::max()),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::int64_t{1} << 40),
      Value(0.5),
      Value(-0.0),
      Value(std::numeric_limits<double>::infinity()),
      Value(std::nan("")),
      Value(""),
      Value("한/영 ✓"),
      Value(std::string(300, 'x')),
      Value(Bytes{}),
      Value(Bytes{0, 1, 2, 254, 255}),
      Value(ValueList{}),
      Value(ValueMap{}),
      nested(),
  };
  for (const auto& value : cases) {
    const Bytes bytes = encode_value(value);
    auto back = decode_value_exact(bytes);
    // An assertion that stops the test, because the next line reads the value, which a failed
    // result does not have.
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, value);
  }
}

TEST(ValueCodec, IntegerWidthsStayApart) {
  EXPECT_NE(Value(std::int32_t{5}), Value(std::int64_t{5}));
  EXPECT_EQ(Value(std::int32_t{5}).as_integer(), 5);
  EXPECT_EQ(Value(std::int64_t{5}).as_integer(), 5);
  // Tag 3 and then -1 as four little-endian bytes; the text below is tag 6, length 2 and its
  // characters.
  EXPECT_EQ(encode_value(Value(std::int32_t{-1})), (Bytes{3, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encode_value(Value("ab")), (Bytes{6, 2, 'a', 'b'}));
}

TEST(ValueCodec, MalformedInputIsAnErrorValue) {
  Bytes deep;
  // Each {8, 1} opens a list of one element, so the final null sits at depth 200. The bytes are
  // well formed otherwise, which leaves the depth limit as the reason to refuse them.
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {8, 1});
  deep.push_back(0);
  // The length FF FF FF FF 0F reads as 4294967295, far beyond the input. The map {9, 1, 0} fails
  // at its count already, since one entry needs two bytes and one is left.
  const Bytes cases[] = {
      {},                                  // nothing
      {3, 1, 2},                           // int32 cut short
      {6, 5, 'a'},                         // text longer than the message
      {7, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},   // huge length
      {8, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},   // huge count
      {9, 1, 0},                           // map entry without value
      {42},                                // unknown tag
      {0, 0},                              // trailing byte
      {6, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // varint too long
      deep,
  };
  for (const auto& bytes : cases) EXPECT_FALSE(decode_value_exact(bytes).ok());
}

TEST(ValueCodec, FindReadsTextKeysOfMaps) {
  // The integer key makes find pass over an entry whose key is not text.
  Value args(ValueMap{{Value("url"), Value("https://x")}, {Value(1), Value(2)}});
  ASSERT_NE(args.find("url"), nullptr);
  EXPECT_EQ(*args.find("url")->as_text(), "https://x");
  EXPECT_EQ(args.find("missing"), nullptr);
  EXPECT_EQ(Value(3).find("url"), nullptr);
}

class ChannelTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the scheduler outlives the messenger and the
  // messenger outlives the channel. Keep this order.
  FakeScheduler scheduler;
  Messenger messenger{scheduler};
  MethodChannel channel{messenger, "lumaphore/test"};
};

TEST_F(ChannelTest, CallReachesHandlerAndAnswers) {
  std::vector<std::string> seen;
  channel.set_handler([&](const MethodCall& call, MethodResult result) {
    seen.push_back(call.method);
    if (call.method == "echo") {
      result.success(call.arguments);
    } else if (call.method == "fail") {
      result.error("web_auth", "could not open", Value(3));
    } else {
      result.not_implemented();
    }
  });
  auto echo = channel.invoke("echo", nested());
  auto fail = channel.invoke("fail");
  auto other = channel.invoke("other");
  EXPECT_FALSE(echo.is_ready());  // handlers run on the event loop, not inside the call
  scheduler.run_microtasks();
  ASSERT_TRUE(echo.is_ready() && fail.is_ready() && other.is_ready());
  // The handler saw the calls in the order they were made.
  EXPECT_EQ(seen, (std::vector<std::string>{"echo", "fail", "other"}));
  ASSERT_TRUE(echo.value().ok());
  EXPECT_EQ(*echo.value(), nested());
  EXPECT_EQ(fail.value().error(), (MethodError{"web_auth", "could not open", Value(3)}));
  EXPECT_TRUE(other.value().error().is_not_implemented());
}

TEST_F(ChannelTest, MissingHandlerAndUnansweredCallAreNotImplemented) {
  auto none = channel.invoke("createTexture");
  scheduler.run_microtasks();
  ASSERT_TRUE(none.is_ready());
  EXPECT_TRUE(none.value().error().is_not_implemented());

  // Once the handler lets go of its result unanswered, the caller still gets an answer and is not
  // left waiting.
  channel.set_handler([](const MethodCall&, MethodResult) {});  // drops the result
  auto dropped = channel.invoke("createTexture");
  scheduler.run_microtasks();
  ASSERT_TRUE(dropped.is_ready());
  EXPECT_TRUE(dropped.value().error().is_not_implemented());

  // A null handler takes the channel's name out of the messenger.
  channel.set_handler(nullptr);
  EXPECT_FALSE(messenger.has_handler("lumaphore/test"));
}

TEST_F(ChannelTest, LaterAnswersAreDeliveredOnceAndInCallOrder) {
  std::vector<MethodResult> held;
  // Keeping the results lets the test answer after the handler has returned.
  channel.set_handler([&](const MethodCall&, MethodResult result) { held.push_back(result); });
  std::vector<std::int64_t> order;
  for (int i = 0; i < 3; ++i)
    channel.invoke("n", Value(i)).then([&order](const MethodResponse& r) { order.push_back(*r->as_integer()); });
  scheduler.run_microtasks();
  ASSERT_EQ(held.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    held[i].success(Value(i));
    // If this answer got through, 99 would show up in order.
    held[i].success(Value(99));  // a second answer is ignored
  }
  scheduler.run_microtasks();
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(ChannelTest, MalformedAnswersBecomeErrors) {
  // Unreadable bytes give the code bad_reply, while a missing or empty reply counts as not
  // implemented.
  EXPECT_EQ(decode_response(Bytes{0, 42}).error().code, "bad_reply");
  EXPECT_EQ(decode_response(Bytes{1, 0}).error().code, "bad_reply");
  EXPECT_EQ(decode_response(Bytes{5}).error().code, "bad_reply");
  EXPECT_TRUE(decode_response(std::nullopt).error().is_not_implemented());
  EXPECT_TRUE(decode_response(Bytes{}).error().is_not_implemented());
  // An error without message.
  auto e = decode_response(encode_error(MethodError{"x", std::nullopt, {}}));
  EXPECT_EQ(e.error(), (MethodError{"x", std::nullopt, {}}));
}

TEST_F(ChannelTest, BadCallBytesGetAnErrorAnswer) {
  channel.set_handler([](const MethodCall&, MethodResult result) { result.success(); });
  std::optional<Bytes> answer;
  // Goes past the channel to send a list holding one null, which is a valid value but not a method
  // call. The handler would answer with success, so the bad_call code shows that the bytes were
  // refused before reaching it.
  messenger.send("lumaphore/test", Bytes{8, 1, 0}, [&](std::optional<Bytes> a) { answer = std::move(a); });
  scheduler.run_microtasks();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(decode_response(answer).error().code, "bad_call");
}

}  // namespace
}  // namespace lumaphore::toolkit
