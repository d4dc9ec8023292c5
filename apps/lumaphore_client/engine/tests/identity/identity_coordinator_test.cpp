// The identity calls on the real identity library against the fake
// coordinator on loopback: the texts the user sees are the library's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/api.hpp"
#include "core/quitting.hpp"
#include "engine_calls.hpp"
#include "identity_test_support.hpp"
#include "lumaphore/engine/boundary.h"
#include "lumaphore/engine/quit.h"
#include "lumaphore/identity/auth.hpp"
#include "lumaphore/identity/client.hpp"
#include "lumaphore/keychain/secret_store.hpp"
#include "lumaphore/tools/fake_coordinator.hpp"
#include "recording_runtime.hpp"
#include "session/video_session.hpp"

namespace lumaphore::engine::testing {
namespace {

using tools::FakeCoordinator;
using tools::Fault;

constexpr const char* kHost = "11111111-2222-4333-8444-555555555555";

// The shared session is filled with a library session on an in-memory
// secret store and a clock that moves only when slept on; HTTP time-outs no
// healthy loopback request comes near.
class IdentityOnCoordinator : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    ident::detail::reset_shared_session([this](std::string_view base) {
      ++sessions_made_;
      return ident::wrap_auth_session(
          idlib::AuthSession(idlib::CoordinatorClient(base, settings_), storage_, session_clock_));
    });
    fake_.set_now(clock_->unix_seconds());
  }
  void TearDown() override {
    quitting::detail::reset_for_tests();
    IdentityTest::TearDown();
  }

  std::optional<std::string> base() const { return fake_.base_url(); }
  // Stores the tokens of a sign-in at the fake, as a sign-in would.
  void sign_in(const std::string& email = "user@example.com") {
    auto t = fake_.sign_in(email);
    put(idlib::keys::kAccessToken, t.access_token);
    put(idlib::keys::kRefreshToken, t.refresh_token);
    put(idlib::keys::kEmail, email);
  }
  void put(std::string_view key, std::string_view value) {
    secrets_->put(kService, idlib::KeyringTokenStorage::account_of(key), value);
  }
  void plan(std::string create, std::vector<nlohmann::json> polls) {
    fake_.set_session_plan(FakeCoordinator::SessionPlan{std::move(create), std::move(polls)});
  }

  static constexpr const char* kService = "Lumaphore.test";
  FakeCoordinator fake_;
  std::shared_ptr<keychain::MemorySecretStore> secrets_ = std::make_shared<keychain::MemorySecretStore>();
  std::shared_ptr<idlib::TokenStorage> storage_ =
      idlib::CachingTokenStorage::wrap(std::make_shared<idlib::KeyringTokenStorage>(kService, secrets_));
  std::shared_ptr<idlib::ManualClock> clock_ = std::make_shared<idlib::ManualClock>(1'700'000'000);
  // What the session made at the first call uses (tests may change them before it).
  idlib::HttpSettings settings_ = [] {
    idlib::HttpSettings s;
    s.connect_timeout = std::chrono::milliseconds(3000);
    s.total_timeout = std::chrono::milliseconds(5000);
    return s;
  }();
  std::shared_ptr<idlib::Clock> session_clock_ = clock_;
  int sessions_made_ = 0;
};

TEST_F(IdentityOnCoordinator, BaseAThenBothTalkToA) {
  FakeCoordinator other;
  sign_in();
  ASSERT_TRUE(api::list_devices(base()).ok());
  auto second = api::list_devices(other.base_url());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(api::is_logged_in(other.base_url()));
  EXPECT_EQ(fake_.count("GET", "/devices"), 2u);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(sessions_made_, 1);
  EXPECT_EQ(log_count("coordinator URL " + other.base_url() + " ignored"), 1u) << log_text();
}

TEST_F(IdentityOnCoordinator, SignedOutState) {
  EXPECT_FALSE(api::is_logged_in(base()));
  EXPECT_EQ(api::stored_email(base()), std::nullopt);
  EXPECT_EQ(api::local_device_id(base()), std::nullopt);
  EXPECT_EQ(api::list_devices(base()).error(), "not logged in");
  sign_in("me@example.com");
  EXPECT_TRUE(api::is_logged_in(base()));
  EXPECT_EQ(api::stored_email(base()), std::optional<std::string>("me@example.com"));
  ASSERT_TRUE(api::logout(base()).ok());
  EXPECT_FALSE(api::is_logged_in(base()));
  EXPECT_TRUE(fake_.requests().empty()) << "signing out asks the coordinator nothing";
}

TEST_F(IdentityOnCoordinator, PairingWithTheLibrarysTexts) {
  EXPECT_EQ(api::pair_poll("no-such-ticket", base()).error(), "expired");

  auto ticket = api::pair_start("Kitchen Mac", base()).value();
  EXPECT_FALSE(api::pair_poll(ticket.pair_id, base()).value());

  sign_in();
  EXPECT_EQ(api::pair_approve("000000", base()).error(), "code not found or expired");
  fake_.fail_next("POST", "/auth/pair/approve", Fault::reply(429, "slow down"));
  EXPECT_EQ(api::pair_approve(ticket.code, base()).error(), "too many attempts, wait a minute");
  EXPECT_EQ(api::pair_approve(ticket.code, base()).value(), "Kitchen Mac");
  EXPECT_TRUE(api::pair_poll(ticket.pair_id, base()).value());
}

TEST_F(IdentityOnCoordinator, WebSignInCancelledIsFalseAndCompletedIsTrue) {
  auto cancelled = api::web_sign_in_start(base()).value();
  EXPECT_FALSE(api::login_with_apple_web("lumaphore-client://auth?error=cancelled", cancelled.code_verifier, base())
                   .value());
  EXPECT_FALSE(api::is_logged_in(base()));

  auto google = api::google_web_sign_in_start(std::nullopt, base()).value();
  const std::string callback = fake_.browse(google.authorize_url, "web@example.com");
  auto done = api::login_with_google_web(callback, google.code_verifier, base());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done.value());
  EXPECT_TRUE(api::is_logged_in(base()));
  EXPECT_EQ(api::stored_email(base()), std::optional<std::string>("web@example.com"));

  auto refused = api::web_sign_in_start(base()).value();
  EXPECT_EQ(api::login_with_apple_web("lumaphore-client://auth?error=access_denied", refused.code_verifier, base())
                .error(),
            "sign-in failed: access_denied");
}

TEST_F(IdentityOnCoordinator, RegisterListAndRevoke) {
  sign_in();
  const std::string me = api::register_this_device("My Mac", base()).value();
  EXPECT_EQ(api::local_device_id(base()), std::optional<std::string>(me));
  auto rows = api::list_devices(base()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (api::DeviceDto{me, "My Mac", "macos", "viewer", rows[0].online}));
  ASSERT_TRUE(api::revoke_device(me, base()).ok());
  EXPECT_TRUE(api::list_devices(base()).value().empty());
}

TEST_F(IdentityOnCoordinator, ConnectRequestsMapTheLibrarysFailures) {
  sign_in();
  EXPECT_EQ(api::request_session_connect(kHost, base()).error(), api::SessionConnectFailure::notRegistered);
  ASSERT_TRUE(api::register_this_device("Viewer", base()).ok());

  struct Case {
    std::string create;
    std::vector<nlohmann::json> polls;
    api::SessionConnectFailure failure;
  } cases[] = {
      {"pending", {{{"status", "denied"}}}, api::SessionConnectFailure::hostDenied},
      {"pending", {{{"status", "pending"}}, {{"status", "expired"}}}, api::SessionConnectFailure::hostExpired},
      {"pending", {{{"status", "pending"}}}, api::SessionConnectFailure::hostTimeout},
      {"pending", {{{"status", "approved"}}}, api::SessionConnectFailure::other},  // no control address
  };
  for (const auto& c : cases) {
    plan(c.create, c.polls);
    auto r = api::request_session_connect(kHost, base());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.failure) << boundary::enum_text(c.failure);
  }
  EXPECT_EQ(log_count("session connect error: session request failed: missing control_addr"), 1u) << log_text();

  const std::string key(64, 'a');
  plan("pending", {{{"status", "approved"},
                    {"control_addr", "192.168.1.5:9847"},
                    {"media_addr", "192.168.1.5:9848"},
                    {"session_key", key}}});
  EXPECT_EQ(api::request_session_connect(kHost, base()).value(),
            (api::ConnectDto{"192.168.1.5:9847", std::string("192.168.1.5:9848"), api::SignalingModeDto::lanDirect,
                             kHost, key}));
  EXPECT_EQ(log_text().find(key), std::string::npos) << "the session key is never logged";
}

// The fixture's token time, with the waits between polls really waited (a
// coordinator that never approves is then polled at its own pace until
// something ends the request).
class PacedClock final : public idlib::Clock {
 public:
  explicit PacedClock(std::shared_ptr<idlib::Clock> tokens) : tokens_(std::move(tokens)) {}
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  int64_t unix_seconds() const override { return tokens_->unix_seconds(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  std::shared_ptr<idlib::Clock> tokens_;
};

// Quit while a connect request, dispatched as the user interface does,
// waits for a host that never approves: the request answers at once with a
// failure and the quit returns only once it has; afterwards nothing starts
// and nothing more goes to the coordinator.
TEST_F(IdentityOnCoordinator, QuitEndsAConnectRequestWaitingForApproval) {
  using namespace std::chrono_literals;
  session_clock_ = std::make_shared<PacedClock>(clock_);
  settings_.connect_timeout = 60s;
  settings_.total_timeout = 600s;
  sign_in();
  ASSERT_TRUE(api::register_this_device("Viewer", base()).ok());
  plan("pending", {});  // every poll: pending

  auto& rt = RecordingRuntime::instance();
  rt.reset();
  engine_set_post_object(&RecordingRuntime::post_object);
  const auto port = rt.open_port();
  call_async(LUMAPHORE_LINKED_ENGINE_EXPORTS(), LUMAPHORE_FN_request_session_connect, port,
             Args().text(kHost).opt_text(*base()).bytes());
  auto polls = [this] {
    const auto seen = fake_.requests();
    return std::count_if(seen.begin(), seen.end(), [](const tools::FakeRequest& r) {
      return r.method == "GET" && r.path.rfind("/sessions/", 0) == 0;
    });
  };
  // Safety net only: the first poll comes at once.
  for (int i = 0; i < 3000 && polls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(polls(), 0);

  EXPECT_EQ(lumaphore_end_video_sessions(30'000), 1);
  auto answer = rt.wait_next(port, 0ms);
  ASSERT_TRUE(answer.has_value()) << "the quit returned before the request answered";
  EnvelopeReader reader(*answer);
  EXPECT_EQ(reader.action(), 1) << "the request did not fail";
  EXPECT_GE(log_count(std::string(idlib::kRequestsAborted)), 1u) << log_text();

  const auto sent = fake_.requests().size();
  EXPECT_NE(api::list_devices(base()).error().find(idlib::kRequestsAborted), std::string::npos);
  EXPECT_EQ(api::start_video_session(std::string("127.0.0.1:9"), api::SignalingModeDto::lanDirect, std::nullopt,
                                     std::nullopt, std::string(64, 'a'))
                .error(),
            quitting::kRefusal);
  EXPECT_EQ(api::video_session_state(), api::VideoSessionState::idle);
  EXPECT_EQ(session::live_session_threads(), 0);
  EXPECT_EQ(api::start_input_session(std::string("127.0.0.1:9")).error(), quitting::kRefusal);
  EXPECT_EQ(fake_.requests().size(), sent) << "a request went to the coordinator after the quit";
  rt.collect_all();
}

TEST_F(IdentityOnCoordinator, RelayIdentityAndCredentials) {
  sign_in();
  const std::string me = api::register_this_device("Viewer", base()).value();
  auto id = ident::relay_signaling_identity(base(), std::string(kHost));
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(id.value().coordinator_base, fake_.base_url());
  EXPECT_EQ(id.value().local_device_id.to_string(), me);
  EXPECT_FALSE(id.value().access_token.empty());
  EXPECT_TRUE(id.value().token_source().ok());

  fake_.set_turn_credentials(std::nullopt);
  EXPECT_EQ(ident::account_relay_credentials(*id.value().session), std::nullopt);
  fake_.set_turn_credentials(nlohmann::json{
      {"urls", {"turn:127.0.0.1:3478"}}, {"username", "u"}, {"credential", "c"}, {"ttl_secs", 600}});
  auto creds = ident::account_relay_credentials(*id.value().session);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(log_count("TURN credentials"), 0u) << log_text();
}

// The shared session on a storage behind remember_reads, with the fixture's
// clock, and counts of the keychain's reads.
class StoredAccountReads : public IdentityOnCoordinator {
 protected:
  void SetUp() override {
    IdentityOnCoordinator::SetUp();
    remembered_ = ident::remember_reads(storage_, clock_);
    ident::detail::reset_shared_session([this](std::string_view base) {
      return ident::wrap_auth_session(idlib::AuthSession(idlib::CoordinatorClient(base), remembered_, clock_));
    });
  }
  size_t gets(std::string_view key) const {
    size_t n = 0;
    for (const auto& c : secrets_->calls())
      n += (c.op == keychain::MemorySecretStore::Op::Get && c.account == idlib::KeyringTokenStorage::account_of(key));
    return n;
  }
  // What a device-list refresh of the user interface reads, three times.
  void refresh_three_times() {
    for (int i = 0; i < 3; ++i) {
      (void)api::is_logged_in(base());
      (void)api::stored_email(base());
      (void)api::local_device_id(base());
    }
  }
  void sign_in_on_the_web(const std::string& email) {
    auto google = api::google_web_sign_in_start(std::nullopt, base()).value();
    const std::string callback = fake_.browse(google.authorize_url, email);
    ASSERT_TRUE(api::login_with_google_web(callback, google.code_verifier, base()).value());
  }

  std::shared_ptr<idlib::TokenStorage> remembered_;
};

// The stored-account readers the user interface calls on its thread ask the
// keychain once per key: absent values are remembered as well as present
// ones, and the process's own writes keep what is remembered true.
TEST_F(StoredAccountReads, AskTheKeychainOncePerKey) {
  // Signed out, nothing registered: three refreshes, one read of each key.
  refresh_three_times();
  EXPECT_FALSE(api::is_logged_in(base()));
  EXPECT_EQ(gets(idlib::keys::kRefreshToken), 1u);
  EXPECT_EQ(gets(idlib::keys::kEmail), 1u);
  EXPECT_EQ(gets(idlib::keys::kDeviceId), 1u);

  // A sign-in of this process is seen at once, without reading again.
  sign_in_on_the_web("web@example.com");
  EXPECT_TRUE(api::is_logged_in(base()));
  EXPECT_EQ(api::stored_email(base()), std::optional<std::string>("web@example.com"));
  refresh_three_times();
  EXPECT_EQ(gets(idlib::keys::kRefreshToken), 1u);
  EXPECT_EQ(gets(idlib::keys::kEmail), 1u);

  // Signing out likewise.
  ASSERT_TRUE(api::logout(base()).ok());
  EXPECT_FALSE(api::is_logged_in(base()));
  EXPECT_EQ(api::stored_email(base()), std::nullopt);
  EXPECT_EQ(gets(idlib::keys::kRefreshToken), 1u);

  // A failed clear leaves nothing known: the next read asks the keychain.
  put(idlib::keys::kRefreshToken, "r");
  secrets_->fail(keychain::MemorySecretStore::Op::Remove, "account:access_token", "denied", 1);
  EXPECT_FALSE(api::logout(base()).ok());
  EXPECT_TRUE(api::is_logged_in(base()));
  EXPECT_EQ(gets(idlib::keys::kRefreshToken), 2u);
}

// A keychain that fails every read (a locked keyring, a Secret Service that
// does not answer) is asked once per key, not at every refresh: the failure
// is given again until its back-off has passed, and the back-off doubles
// while the reads keep failing, up to its last length.
TEST_F(StoredAccountReads, AFailedReadIsRetriedOnlyAfterItsBackOff) {
  using std::chrono::milliseconds;
  secrets_->fail(keychain::MemorySecretStore::Op::Get, "", "the keyring is locked");
  refresh_three_times();
  EXPECT_FALSE(api::is_logged_in(base()));
  EXPECT_EQ(api::stored_email(base()), std::nullopt);
  for (auto key : {idlib::keys::kRefreshToken, idlib::keys::kEmail, idlib::keys::kDeviceId}) {
    EXPECT_EQ(gets(key), 1u) << key;
  }
  // The reader that needs the value gets the failure itself.
  auto token = remembered_->get(idlib::keys::kRefreshToken);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), idlib::IdentityError::storage("the keyring is locked"));

  const milliseconds one_ms{1};
  size_t reads = 1;
  milliseconds back_off = ident::kFirstReadBackOff;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("back-off " + std::to_string(back_off.count()) + " ms");
    clock_->advance(back_off - one_ms);
    refresh_three_times();
    EXPECT_EQ(gets(idlib::keys::kRefreshToken), reads) << "asked before the back-off passed";
    clock_->advance(one_ms);
    refresh_three_times();
    EXPECT_EQ(gets(idlib::keys::kRefreshToken), ++reads) << "not asked once the back-off passed";
    back_off = std::min(back_off * 2, ident::kLastReadBackOff);
  }
  EXPECT_EQ(back_off, ident::kLastReadBackOff);

  // Once a read succeeds, what it found is remembered as before.
  secrets_->clear_faults();
  clock_->advance(back_off);
  refresh_three_times();
  EXPECT_FALSE(api::is_logged_in(base()));
  EXPECT_EQ(gets(idlib::keys::kRefreshToken), reads + 1);
  clock_->advance(ident::kLastReadBackOff * 4);
  refresh_three_times();
  EXPECT_EQ(gets(idlib::keys::kRefreshToken), reads + 1);
}

// A write of this process (here a sign-in) shows the keychain answers again:
// the failures remembered are forgotten at once, without waiting for their
// back-off, and the next reads ask the keychain.
TEST_F(StoredAccountReads, AWriteForgetsTheFailedReads) {
  secrets_->fail(keychain::MemorySecretStore::Op::Get, "", "no answer from the Secret Service");
  refresh_three_times();
  EXPECT_EQ(gets(idlib::keys::kDeviceId), 1u);

  // The keychain is unlocked; until something happens, the failure stands.
  secrets_->clear_faults();
  refresh_three_times();
  EXPECT_FALSE(api::is_logged_in(base()));
  EXPECT_EQ(gets(idlib::keys::kDeviceId), 1u);

  sign_in_on_the_web("after@example.com");
  EXPECT_TRUE(api::is_logged_in(base()));
  EXPECT_EQ(api::stored_email(base()), std::optional<std::string>("after@example.com"));
  refresh_three_times();
  EXPECT_EQ(gets(idlib::keys::kDeviceId), 2u);  // asked again, found absent, remembered
  refresh_three_times();
  EXPECT_EQ(gets(idlib::keys::kDeviceId), 2u);

  // A write that fails still makes the next read of its key ask.
  secrets_->fail(keychain::MemorySecretStore::Op::Get, "", "locked again");
  secrets_->fail(keychain::MemorySecretStore::Op::Set, "", "locked again", 1);
  EXPECT_FALSE(remembered_->set(idlib::keys::kDeviceId, "x").ok());
  EXPECT_FALSE(remembered_->get(idlib::keys::kDeviceId).ok());
  EXPECT_FALSE(remembered_->get(idlib::keys::kDeviceId).ok());
  EXPECT_EQ(gets(idlib::keys::kDeviceId), 3u);
}

}  // namespace
}  // namespace lumaphore::engine::testing
