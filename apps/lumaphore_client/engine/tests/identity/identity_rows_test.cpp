// The identity rows through the engine's own dispatchers, as the user
// interface calls them: answers are envelopes, errors texts, and a connect
// failure the index of its SessionConnectFailure.

#include <gtest/gtest.h>

#include "engine_calls.hpp"
#include "fake_identity_session.hpp"
#include "identity_test_support.hpp"
#include "recording_runtime.hpp"

namespace lumaphore::engine::testing {
namespace {

using idlib::IdentityError;

// Each test sets a field on one fake session, calls a function by its number through the linked
// engine's exports and decodes the envelope that comes back. A first field of 0 marks an answer
// and 1 a failure, and at_end proves that nothing follows the expected fields. Sync calls return
// the envelope directly, while async ones post it to a port of the recording runtime.
class IdentityRows : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // This must follow the base SetUp, which resets the shared session itself. The same fake is
    // handed out for whatever coordinator URL a call names, so a field set on it later in a test
    // is what the call sees.
    ident::detail::reset_shared_session([this](std::string_view) { return fake_; });
    auto& rt = RecordingRuntime::instance();
    rt.reset();
    engine_set_post_object(&RecordingRuntime::post_object);
    engine_attach_ui_runtime(rt.table());
  }
  void TearDown() override {
    RecordingRuntime::instance().reset();
    IdentityTest::TearDown();
  }
  // Each call opens a port of its own, so the answer read belongs to this call. Without an answer
  // the check fails but the test goes on with an empty envelope.
  EnvelopeReader call_async_and_wait(std::int32_t id, const Args& args) {
    auto& rt = RecordingRuntime::instance();
    const auto port = rt.open_port();
    call_async(engine_, id, port, args.bytes());
    auto envelope = rt.wait_next(port);
    EXPECT_TRUE(envelope.has_value()) << "no answer to function " << id;
    return EnvelopeReader(envelope.value_or(Bytes{}));
  }

  EngineExports engine_ = LUMAPHORE_LINKED_ENGINE_EXPORTS();
  std::shared_ptr<FakeIdentitySession> fake_ = std::make_shared<FakeIdentitySession>();
};

TEST_F(IdentityRows, SyncRowsAnswerValues) {
  fake_->logged_in = true;
  EnvelopeReader logged_in(call_sync(engine_, 11, Args().opt_text(std::nullopt).bytes()));
  ASSERT_EQ(logged_in.action(), 0);
  EXPECT_EQ(logged_in.u8(), 1);
  EXPECT_TRUE(logged_in.at_end());

  fake_->email = std::optional<std::string>("me@example.com");
  EnvelopeReader email(call_sync(engine_, 44, Args().opt_text("http://coordinator.test").bytes()));
  ASSERT_EQ(email.action(), 0);
  EXPECT_EQ(email.u8(), 1);
  EXPECT_EQ(email.text(), "me@example.com");
  EXPECT_TRUE(email.at_end());

  // One answer carries two texts. Each text() moves the reader on, so the two equal checks below
  // read different values.
  EnvelopeReader nonce(call_sync(engine_, 1));
  ASSERT_EQ(nonce.action(), 0);
  EXPECT_EQ(nonce.text().size(), 64u);
  EXPECT_EQ(nonce.text().size(), 64u);
  EXPECT_TRUE(nonce.at_end());
}

TEST_F(IdentityRows, AsyncRowsAnswerTextsAndTypedConnectFailures) {
  EnvelopeReader malformed = call_async_and_wait(27, Args().text("not-a-uuid").opt_text(std::nullopt));
  ASSERT_EQ(malformed.action(), 1);
  EXPECT_EQ(malformed.i32(), 4);  // other
  EXPECT_TRUE(malformed.at_end());

  fake_->grant = Err{IdentityError::session_request("host denied session")};
  EnvelopeReader denied =
      call_async_and_wait(27, Args().text("5f0c2a4e-8b1d-4c7e-9a3f-0123456789ab").opt_text(std::nullopt));
  ASSERT_EQ(denied.action(), 1);
  EXPECT_EQ(denied.i32(), 0);  // hostDenied

  fake_->approved = Err{IdentityError::api(429, "slow down")};
  EnvelopeReader approve = call_async_and_wait(22, Args().text("123456").opt_text(std::nullopt));
  ASSERT_EQ(approve.action(), 1);
  EXPECT_EQ(approve.text(), "too many attempts, wait a minute");

  // A cancelled sign-in is an answer, not a failure: the action is 0 and the value is the byte 0
  // for false.
  fake_->web_login_result = Err{IdentityError::sign_in_cancelled()};
  EnvelopeReader cancelled =
      call_async_and_wait(18, Args().text("lumaphore-client://auth?error=cancelled").text("v").opt_text(std::nullopt));
  ASSERT_EQ(cancelled.action(), 0);
  EXPECT_EQ(cancelled.u8(), 0);
  EXPECT_TRUE(cancelled.at_end());
}

}  // namespace
}  // namespace lumaphore::engine::testing
