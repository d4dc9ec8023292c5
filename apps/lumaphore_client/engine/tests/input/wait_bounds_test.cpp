// The bounds of the input calls' waits for a control session: an answer
// that never comes, a connect that hangs, a disconnect that is never
// acknowledged. The fakes never answer, so each bound is reached whatever
// the machine's speed; the bounds are shortened for the test.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "bridge/api.hpp"
#include "input/adoption.hpp"
#include "input_fixture.hpp"

namespace lumaphore::engine::input::testing {
namespace {

using namespace std::chrono_literals;

struct HungConnect {
  static inline std::shared_ptr<FakeControlLink> next;
  static SharedControlLink make(const std::string&, std::chrono::steady_clock::duration) { return next; }
};

class WaitBoundsTest : public InputTest {
 protected:
  void TearDown() override {
    set_session_waits(SessionWaits{});
    set_websocket_session_factory(nullptr);
    for (auto& fake : fakes_) fake->release_held();
    if (HungConnect::next) HungConnect::next->release_held();
    HungConnect::next.reset();
    InputTest::TearDown();
  }
  std::shared_ptr<FakeControlLink> keep(std::shared_ptr<FakeControlLink> fake) {
    fakes_.push_back(fake);
    return fake;
  }
  std::vector<std::shared_ptr<FakeControlLink>> fakes_;
};

SessionWaits with_answer(std::chrono::steady_clock::duration d) {
  SessionWaits w;
  w.answer = d;
  return w;
}
SessionWaits with_connect(std::chrono::steady_clock::duration d) {
  SessionWaits w;
  w.connect = d;
  return w;
}
SessionWaits with_disconnect(std::chrono::steady_clock::duration d) {
  SessionWaits w;
  w.disconnect = d;
  return w;
}

FakeControlLink::Script held_answer() {
  FakeControlLink::Script s;
  s.hold = true;
  return s;
}

TEST_F(WaitBoundsTest, AnAnswerThatNeverComesEndsAtTheAnswerBound) {
  struct Row {
    const char* what;
    std::uint32_t held_kind;
    std::function<Result<void, std::string>()> call;
    std::string error;
  };
  const Row rows[] = {
      {"input-method command", static_cast<std::uint32_t>(InputEvent{ImeCommand::toggle()}.index()),
       [] { return api::send_ime_command("set:korean"); }, "timed out waiting for ImeStateEvent"},
      {"key", static_cast<std::uint32_t>(InputEvent{protocol::ScanCodeEvent{}}.index()),
       [] { return api::send_key_event(0x00070004, true, 0); }, "connection closed before response"},
      {"viewport", static_cast<std::uint32_t>(InputEvent{InputEvent::Viewport{}}.index()),
       [] { return api::send_viewport(800, 600, 100); }, "connection closed before response"},
  };
  set_session_waits(with_answer(20ms));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fake = keep(connect_fake());
    fake->script(row.held_kind, held_answer());
    const auto outcome = row.call();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), row.error);
    EXPECT_EQ(fake->event_count(), 1u) << "the event was handed on";
    fake->release_held();
  }
}

TEST_F(WaitBoundsTest, AConnectThatHangsEndsAsConnectTimedOut) {
  set_session_waits(with_connect(20ms));
  set_websocket_session_factory(&HungConnect::make);
  auto kept = connect_fake();
  HungConnect::next = std::make_shared<FakeControlLink>(false);
  HungConnect::next->hold_connects(true);
  const auto outcome = api::start_input_session(std::nullopt);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "connect timed out");
  EXPECT_EQ(HungConnect::next->connects(), 1);
  EXPECT_EQ(session_slot().copy(), kept) << "the hung session is not stored";
  EXPECT_EQ(capture_.opened(), 0) << "nor is the keyboard bridge started";
}

TEST_F(WaitBoundsTest, ADisconnectNeverAcknowledgedEndsAtTheDisconnectBound) {
  struct Row {
    const char* what;
    std::function<Result<void, std::string>()> call;
  };
  const Row rows[] = {
      {"stop_input_session", [] { return api::stop_input_session(); }},
      {"start_channel_input_session", [] { return api::start_channel_input_session(); }},
  };
  set_session_waits(with_disconnect(20ms));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fake = keep(connect_fake());
    fake->hold_disconnects(true);
    EXPECT_TRUE(row.call().ok()) << "the call goes on without the acknowledgement";
    // The disconnect runs on the session's runtime: begun, it may still be
    // on its way there when the call's bound has passed.
    EXPECT_TRUE(fake->wait_disconnects(1));
    EXPECT_EQ(fake->disconnects(), 1);
    EXPECT_EQ(session_slot().copy(), nullptr);
    fake->release_held();
  }
}

}  // namespace
}  // namespace lumaphore::engine::input::testing
