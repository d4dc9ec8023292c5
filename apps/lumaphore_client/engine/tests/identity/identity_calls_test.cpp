// The identity calls over a scripted identity session.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bridge/api.hpp"
#include "core/quitting.hpp"
#include "fake_identity_session.hpp"
#include "identity_test_support.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/engine/quit.h"
#include "media/media.hpp"

namespace lumaphore::engine::testing {
namespace {

using idlib::IdentityError;

// The id is in lower case, the spelling the calls give back, so the tests compare it directly with
// returned text.
constexpr const char* kHostId = "5f0c2a4e-8b1d-4c7e-9a3f-0123456789ab";

// Meant for literals known to parse; the error side of the parse is not looked at here.
Uuid uuid(const char* text) { return Uuid::parse(text).value(); }

// The tests call the api functions, or the ident helpers beneath them, and these reach a fake
// session through the factory that the fixture installs. A test scripts an outcome by assigning a
// field of the fake, makes the call, then compares the answer, the fake's recorded calls, the
// bases asked for and the log text. The shared session, the media stack's preparation and the quit
// state outlive one fixture, so set-up and tear-down put them back between tests.
class IdentityCalls : public IdentityTest {
 protected:
  // The base fixture is set up first; installing the factory then leaves the shared session
  // unfilled, so the first call of the test decides which base it gets.
  void SetUp() override {
    IdentityTest::SetUp();
    install(fake_);
  }
  // Without these resets the quit test would leave its state behind, and a later test that waits
  // for a preparation to start would wait in vain. The base fixture goes last, the reverse of
  // SetUp.
  void TearDown() override {
    media::detail::reset_stack_preparation();
    quitting::detail::reset_for_tests();
    IdentityTest::TearDown();
  }
  // Every base gets `fake`; the bases asked for are recorded.
  void install(std::shared_ptr<FakeIdentitySession> fake) {
    // The factory holds its own reference to the fake but a bare pointer to the fixture, so it may
    // run just while this test lives. The lock is needed because the session can be filled from
    // whichever thread calls first.
    ident::detail::reset_shared_session([this, fake](std::string_view base) {
      std::lock_guard lock(bases_mutex_);
      bases_.emplace_back(base);
      return fake;
    });
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> bases() {
    std::lock_guard lock(bases_mutex_);
    return bases_;
  }

  // The URL is the base the fake itself carries. The factory hands this fake out for whatever base
  // is asked, so the two can differ.
  std::shared_ptr<FakeIdentitySession> fake_ = std::make_shared<FakeIdentitySession>("http://a.example:8080");
  std::mutex bases_mutex_;
  std::vector<std::string> bases_;
};

// --- The shared session ---------------------------------------------------------------

TEST_F(IdentityCalls, TheFirstBaseServesEveryLaterCallAndADifferentBaseIsLoggedOnce) {
  auto a = std::make_shared<FakeIdentitySession>("http://a.example:8080");
  auto b = std::make_shared<FakeIdentitySession>("http://b.example:8080");
  // This factory replaces the one from SetUp and chooses by host name, so a wrongly filled second
  // session would show up as calls on b. It appends without the lock because this test makes its
  // calls one after another.
  ident::detail::reset_shared_session([&](std::string_view base) {
    bases_.emplace_back(base);
    return base.find("b.example") != std::string_view::npos ? b : a;
  });
  a->logged_in = true;

  EXPECT_TRUE(api::is_logged_in(std::string("http://a.example:8080")));
  EXPECT_TRUE(api::is_logged_in(std::string("http://b.example:8080")));
  EXPECT_TRUE(api::list_devices(std::string("http://b.example:8080")).ok());
  // The trailing slashes do not make this another coordinator: the call is answered by a and shows
  // up as its fourth recorded call.
  EXPECT_TRUE(api::is_logged_in(std::string("http://a.example:8080///")));

  // One entry means that the factory ran once, although four calls named two different hosts.
  EXPECT_EQ(bases_, std::vector<std::string>{"http://a.example:8080"});
  EXPECT_EQ(a->calls(), (std::vector<std::string>{"is_logged_in", "is_logged_in", "list_devices", "is_logged_in"}));
  EXPECT_TRUE(b->calls().empty());
  // Two calls named the b host, yet the line is expected once: the warning is not repeated for a
  // base already reported.
  EXPECT_EQ(log_count("coordinator URL http://b.example:8080 ignored: identity calls keep using "
                      "http://a.example:8080 until the process ends"),
            1u)
      << log_text();
}

TEST_F(IdentityCalls, WithoutABaseTheDevelopmentDefaultFillsTheSession) {
  EXPECT_FALSE(api::is_logged_in(std::nullopt));
  // The default address is put in before the factory runs, so the factory sees a full URL and not
  // an absent value.
  EXPECT_EQ(bases(), std::vector<std::string>{"http://127.0.0.1:8080"});
}

TEST_F(IdentityCalls, TheSameBaseNeverWarns) {
  auto same = std::make_shared<FakeIdentitySession>("http://a.example:8080");
  install(same);
  (void)api::stored_email(std::string("http://a.example:8080/"));
  (void)api::stored_email(std::string("http://a.example:8080"));
  // The two calls spell the base with and without a trailing slash. Comparing the raw strings
  // would take them for different coordinators and log the warning.
  EXPECT_EQ(log_count("ignored"), 0u) << log_text();
}

TEST_F(IdentityCalls, ConcurrentFirstCallsFillTheSessionOnce) {
  constexpr int kThreads = 8;
  // The threads spin on this flag so that their first calls overlap. Without it the first thread
  // could fill the session before the last one was even created.
  std::atomic<bool> go{false};
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<std::shared_ptr<ident::IdentitySession>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Every thread names another base, which makes the calls compete over whose base fills the
      // session.
      seen[i] = ident::session("http://t" + std::to_string(i) + ".example");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // This count is the real proof. The factory returns the same fake for any base, so the pointer
  // comparison below would hold even if the session had been filled twice.
  EXPECT_EQ(bases().size(), 1u);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// --- Stored account state ----------------------------------------------------------------

TEST_F(IdentityCalls, SynchronousCallsTurnStorageFailuresIntoAbsentValues) {
  fake_->email = std::optional<std::string>("user@example.com");
  fake_->device_id = std::optional<Uuid>(uuid(kHostId));
  EXPECT_EQ(api::stored_email(std::nullopt), std::optional<std::string>("user@example.com"));
  EXPECT_EQ(api::local_device_id(std::nullopt), std::optional<std::string>(kHostId));

  // A failure of either kind, storage or a malformed stored id, comes back as an absent value;
  // these two calls have no way to report an error.
  fake_->email = Err{IdentityError::storage("keyring locked")};
  fake_->device_id = Err{IdentityError::invalid_response("not a UUID")};
  EXPECT_EQ(api::stored_email(std::nullopt), std::nullopt);
  EXPECT_EQ(api::local_device_id(std::nullopt), std::nullopt);

  // A read that succeeds but finds nothing gives the same answer as the failures above, so a
  // caller cannot tell the two apart.
  fake_->email = std::optional<std::string>{};
  fake_->device_id = std::optional<Uuid>{};
  EXPECT_EQ(api::stored_email(std::nullopt), std::nullopt);
  EXPECT_EQ(api::local_device_id(std::nullopt), std::nullopt);
}

TEST_F(IdentityCalls, AsynchronousCallsAnswerTheDisplayText) {
  // One scripted result serves the plain, Apple and Google sign-ins and the Google account link,
  // so the same text is expected from all four.
  fake_->login_result = Err{IdentityError::api(401, "bad credentials")};
  fake_->logout_result = Err{IdentityError::storage("keyring locked")};
  EXPECT_EQ(api::login("u@example.com", std::nullopt).error(), "API error (401): bad credentials");
  EXPECT_EQ(api::login_with_apple("tok", "n", std::nullopt).error(), "API error (401): bad credentials");
  EXPECT_EQ(api::login_with_google("id", std::nullopt, std::nullopt).error(), "API error (401): bad credentials");
  EXPECT_EQ(api::link_google_account("id", std::string("n"), std::nullopt).error(),
            "API error (401): bad credentials");
  // Logout reports the storage failure as text, while the synchronous readers of the previous test
  // swallow the same error.
  EXPECT_EQ(api::logout(std::nullopt).error(), "token storage error: keyring locked");
  fake_->devices = Err{IdentityError::not_logged_in()};
  EXPECT_EQ(api::list_devices(std::nullopt).error(), "not logged in");
  fake_->ticket = Err{IdentityError::http("connection refused")};
  EXPECT_EQ(api::pair_start("Mac", std::nullopt).error(), "HTTP error: connection refused");
  fake_->registered = Err{IdentityError::not_logged_in()};
  EXPECT_EQ(api::register_this_device("Mac", std::nullopt).error(), "not logged in");

  // The record proves that the arguments reached the session and that a failing call was not
  // retried: eight calls, eight entries. The dash in the Google entry is how the fake writes an
  // absent nonce.
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"login u@example.com", "login_with_apple tok n",
                                                      "login_with_google id -", "link_google_account id n", "logout",
                                                      "list_devices", "pair_start Mac", "register_this_device Mac"}));
}

TEST_F(IdentityCalls, DeleteAccountSendsTheReauthenticationOnlyWhenAllThreeAreGiven) {
  ASSERT_TRUE(api::delete_account(std::string("tok"), std::string("nonce"), std::string("code"), std::nullopt).ok());
  ASSERT_TRUE(fake_->last_reauth().has_value());
  EXPECT_EQ(fake_->last_reauth()->identity_token, "tok");
  EXPECT_EQ(fake_->last_reauth()->raw_nonce, "nonce");
  EXPECT_EQ(fake_->last_reauth()->authorization_code, "code");

  // With the nonce missing the other two values are dropped as well, not sent in part. The
  // deletion itself still goes out and succeeds; whether the missing proof matters is left to the
  // coordinator, as the 403 below shows.
  ASSERT_TRUE(api::delete_account(std::string("tok"), std::nullopt, std::string("code"), std::nullopt).ok());
  EXPECT_FALSE(fake_->last_reauth().has_value());

  fake_->delete_result = Err{IdentityError::api(403, "reauthentication required")};
  EXPECT_EQ(api::delete_account(std::nullopt, std::nullopt, std::nullopt, std::nullopt).error(),
            "API error (403): reauthentication required");
}

// --- Devices ------------------------------------------------------------------------------

TEST_F(IdentityCalls, DevicesKeepTheCoordinatorsOrderAndDropKeyAndLastSeen) {
  // The id is given in upper case to show that the row carries the lower-case form. The key and
  // the last-seen instant have no counterpart in the row.
  idlib::DeviceInfo host{uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), "Studio", "macos", "key1", "host",
                         idlib::UtcInstant{1, 0}, true};
  idlib::DeviceInfo viewer{uuid(kHostId), "Laptop", "macos", "key2", "viewer", std::nullopt, false};
  // The host comes first and the viewer second, and the rows must keep that order; sorting by name
  // would swap Studio and Laptop.
  fake_->devices = std::vector<idlib::DeviceInfo>{host, viewer};
  auto rows = api::list_devices(std::nullopt).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (api::DeviceDto{"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "Studio", "macos", "host", true}));
  EXPECT_EQ(rows[1], (api::DeviceDto{kHostId, "Laptop", "macos", "viewer", false}));
}

TEST_F(IdentityCalls, RevokeParsesTheIdBeforeAnyRequest) {
  auto bad = api::revoke_device("not-a-uuid", std::nullopt);
  ASSERT_FALSE(bad.ok());
  // The parser's own text is passed on unchanged, so the test asks the parser for it instead of
  // spelling it out.
  EXPECT_EQ(bad.error(), Uuid::parse("not-a-uuid").error());
  EXPECT_TRUE(fake_->calls().empty());

  // Upper case is accepted, and the request carries the id re-rendered in lower case, which is why
  // the record below matches kHostId.
  EXPECT_TRUE(api::revoke_device("5F0C2A4E-8B1D-4C7E-9A3F-0123456789AB", std::nullopt).ok());
  EXPECT_EQ(fake_->calls(), std::vector<std::string>{std::string("revoke_device ") + kHostId});
  fake_->revoke_result = Err{IdentityError::api(404, "no such device")};
  EXPECT_EQ(api::revoke_device(kHostId, std::nullopt).error(), "API error (404): no such device");
}

TEST_F(IdentityCalls, RegisterAnswersThisDevicesId) {
  idlib::DeviceInfo me{uuid(kHostId), "My Mac", "macos", "key", "viewer", std::nullopt, true};
  fake_->registered = me;
  // Of the whole device record the caller gets just the id, as text.
  EXPECT_EQ(api::register_this_device("My Mac", std::nullopt).value(), kHostId);
}

// --- Connect requests ---------------------------------------------------------------------

TEST_F(IdentityCalls, AMalformedDeviceIdIsOtherWithoutARequest) {
  // In turn: empty text, a name, a UUID one digit short and a UUID one digit too long. The last
  // two catch a check that accepts a near miss.
  for (const char* id : {"", "host-1", "5f0c2a4e-8b1d-4c7e-9a3f-0123456789a", "5f0c2a4e-8b1d-4c7e-9a3f-0123456789abc"}) {
    auto r = api::request_session_connect(id, std::string("http://a.example:8080"));
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), api::SessionConnectFailure::other) << id;
  }
  EXPECT_TRUE(fake_->calls().empty());
  // The id is parsed before the shared session is looked up, so a bad id does not fix the
  // coordinator for the rest of the process.
  EXPECT_TRUE(bases().empty()) << "the shared session is not even filled";
}

TEST_F(IdentityCalls, ConnectFailuresMapByTheIdentityLibrarysTexts) {
  // The four reasons that have their own failure value are ordinary outcomes and log nothing.
  // Whatever ends as other loses its detail in the returned value, so the log line is the one
  // place that keeps the error text.
  struct Case {
    IdentityError error;
    api::SessionConnectFailure failure;
    bool warned;
  } cases[] = {
      {IdentityError::session_request("host denied session"), api::SessionConnectFailure::hostDenied, false},
      {IdentityError::session_request("session request expired"), api::SessionConnectFailure::hostExpired, false},
      {IdentityError::session_request("timed out waiting for host approval"), api::SessionConnectFailure::hostTimeout,
       false},
      {IdentityError::session_request("local device not registered"), api::SessionConnectFailure::notRegistered,
       false},
      {IdentityError::session_request("missing control_addr"), api::SessionConnectFailure::other, true},
      {IdentityError::not_logged_in(), api::SessionConnectFailure::other, true},
      {IdentityError::api(500, "boom"), api::SessionConnectFailure::other, true},
      // Only the session-request error is read by its text.
      {IdentityError::http("timed out"), api::SessionConnectFailure::other, true},
      {IdentityError::api(410, "host denied"), api::SessionConnectFailure::other, true},
  };
  for (const auto& c : cases) {
    fake_->grant = Err{c.error};
    const std::string line = "session connect error: " + c.error.to_string();
    // The log grows through the whole loop, so each case compares against the count taken just
    // before its own request.
    const size_t before = log_count(line);
    auto r = api::request_session_connect(kHostId, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.error.to_string();
    EXPECT_EQ(r.error(), c.failure) << c.error.to_string();
    EXPECT_EQ(log_count(line) - before, c.warned ? 1u : 0u) << c.error.to_string() << "\n" << log_text();
  }
  // The bound passed with the last request: one minute for the host to answer.
  EXPECT_EQ(fake_->last_limit(), std::chrono::milliseconds(60'000));
}

TEST_F(IdentityCalls, AGrantBecomesAConnectRecord) {
  // The record orders its fields differently from the grant: the grant's third value, ab12, ends
  // up last in the ConnectDto, and the peer id moves behind the signaling mode as lower-case text.
  idlib::SessionConnectInfo lan{"192.168.1.20:9847", std::string("192.168.1.20:9848"), std::string("ab12"),
                                uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), idlib::SignalingMode::LanDirect};
  fake_->grant = lan;
  EXPECT_EQ(api::request_session_connect(kHostId, std::nullopt).value(),
            (api::ConnectDto{"192.168.1.20:9847", std::string("192.168.1.20:9848"), api::SignalingModeDto::lanDirect,
                             "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", std::string("ab12")}));
  // The relayed grant has neither the second address nor the ab12 value, and both must stay absent
  // in the record instead of turning into empty strings.
  idlib::SessionConnectInfo relayed{"relay", std::nullopt, std::nullopt, uuid(kHostId), idlib::SignalingMode::Cloud};
  fake_->grant = relayed;
  EXPECT_EQ(api::request_session_connect(kHostId, std::nullopt).value(),
            (api::ConnectDto{"relay", std::nullopt, api::SignalingModeDto::cloud, kHostId, std::nullopt}));
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{std::string("request_session ") + kHostId,
                                                      std::string("request_session ") + kHostId}));
}

// --- The media stack's preparation in the background ---------------------------------------------

// A preparer that runs until the test lets it go, counting its runs.
class BlockedPreparation {
 public:
  BlockedPreparation() {
    // The preparer captures this object, so no run may outlive it; the destructor sees to that.
    media::detail::set_stack_preparer([this]() -> Result<void, std::string> {
      {
        std::unique_lock lock(mutex_);
        ++runs_;
        // The same condition variable serves the test waiting for a start and the run waiting for
        // its release, hence notify_all. The count is raised before the run blocks, so a waiting
        // test can tell that a preparation is really under way.
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      // Read after the lock is dropped. release() sets it together with released_ under the mutex,
      // before a held run can go on.
      if (fail_) return Err(std::string("no stack"));
      return {};
    });
  }
  // Lets every run go and waits until none runs (a safety-net bound only).
  ~BlockedPreparation() {
    // The release must come first: a held run would not end, and finish() would use up its whole
    // bound. Waiting afterwards keeps a run from touching the mutex and the flags once they are
    // destroyed.
    release();
    finish();
  }
  BlockedPreparation(const BlockedPreparation&) = delete;
  BlockedPreparation& operator=(const BlockedPreparation&) = delete;

  // Compares with at least n, so a run that started before this call is counted too. Returns false
  // if the runs have not started within 30 seconds.
  bool wait_started(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_ >= n; });
  }
  // The release stays in force: a later run passes straight through until hold() is called. The
  // flag chooses whether released runs report success or failure.
  void release(bool fail = false) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
    released_ = true;
    changed_.notify_all();
  }
  // Makes the next run block again, so that one begun by mistake would stay visible as running
  // instead of ending before the test looks.
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  // Waits until no preparation runs; false when one still ran at the bound.
  static bool finish() {
    // 3000 rounds of 10 ms give a bound of about 30 seconds. It polls because the running count
    // belongs to the media code, which does not signal changed_; the count also covers the time
    // after the preparer has returned.
    for (int i = 0; i < 3000 && media::stack_preparations_running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return media::stack_preparations_running() == 0;
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  // Guards the count and the two flags below, which the test thread and the preparing thread
  // share.
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  bool released_ = false;
  bool fail_ = false;
};

// The device list (shown while the user chooses a computer) begins the
// preparation once, in the background: the list answers while it runs and
// the refreshes that come meanwhile begin no other. Once it has ended,
// whether it succeeded or failed (the stack keeps a failure for the
// process), the refreshes (one every few seconds) begin no other and its
// outcome is said once.
TEST_F(IdentityCalls, TheDeviceListBeginsThePreparationOnceInTheBackground) {
  struct Case {
    const char* name;
    bool fail;
    const char* log_line;
  } cases[] = {
      {"succeeded", false, "media stack prepared in the background in "},
      {"failed", true, "media stack preparation failed after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stack keeps its outcome, so without this reset the failed case would find the
    // preparation of the first case already done and begin none.
    media::detail::reset_stack_preparation();
    BlockedPreparation preparation;
    EXPECT_TRUE(api::list_devices(std::nullopt).ok());
    // Until the preparation is enabled, the device list does not begin it.
    EXPECT_EQ(media::stack_preparations_running(), 0) << "began before init_app (tests, tools)";

    media::enable_stack_preparation();
    // The preparer is blocked until the test releases it, so a list that waited for it would not
    // return here.
    EXPECT_TRUE(api::list_devices(std::nullopt).ok()) << "the list waited for the preparation";
    ASSERT_TRUE(preparation.wait_started(1));
    for (int refresh = 0; refresh < 3; ++refresh) EXPECT_TRUE(api::list_devices(std::nullopt).ok());
    EXPECT_EQ(preparation.runs(), 1) << "a refresh began a second preparation beside the first";

    // Counted before the release, because the outcome may be logged as soon as the run is let go.
    const auto said = log_count(c.log_line);
    preparation.release(c.fail);
    ASSERT_TRUE(BlockedPreparation::finish());
    for (int refresh = 0; refresh < 3; ++refresh) {
      EXPECT_TRUE(api::list_devices(std::nullopt).ok());
      // Looks right after each refresh; the run count further down also catches a second
      // preparation that began and ended between two looks.
      EXPECT_EQ(media::stack_preparations_running(), 0) << "a refresh began another preparation";
    }
    EXPECT_TRUE(BlockedPreparation::finish());
    EXPECT_EQ(preparation.runs(), 1) << "a refresh began another preparation";
    EXPECT_EQ(log_count(c.log_line), said + 1) << log_text();
  }
}

// A connect request never waits for a preparation that still runs (one that
// hangs included): a grant, a refusal or an offline host is answered while
// it runs, and the request begins none itself.
TEST_F(IdentityCalls, AConnectRequestAnswersWhileThePreparationRuns) {
  BlockedPreparation preparation;
  media::enable_stack_preparation();
  // This list call begins the preparation that stays blocked through all the cases below.
  ASSERT_TRUE(api::list_devices(std::nullopt).ok());
  ASSERT_TRUE(preparation.wait_started(1));

  idlib::SessionConnectInfo relayed{"relay", std::nullopt, std::nullopt, uuid(kHostId), idlib::SignalingMode::Cloud};
  struct Case {
    const char* what;
    Result<idlib::SessionConnectInfo, IdentityError> grant;
    std::optional<api::SessionConnectFailure> failure;
  } cases[] = {
      {"granted", relayed, std::nullopt},
      {"refused", Err{IdentityError::session_request("host denied session")}, api::SessionConnectFailure::hostDenied},
      {"offline", Err{IdentityError::session_request("timed out waiting for host approval")},
       api::SessionConnectFailure::hostTimeout},
      {"unreachable", Err{IdentityError::http("connection refused")}, api::SessionConnectFailure::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->grant = c.grant;
    // Runs on another thread so that a request that hangs becomes a test failure and does not
    // block the whole run.
    auto asked = std::async(std::launch::async, [] { return api::request_session_connect(kHostId, std::nullopt); });
    if (asked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The release has to come before FAIL returns. The future from std::async waits in its
      // destructor for the task, and it is destroyed before the preparation object, whose own
      // release would then come too late.
      preparation.release();
      FAIL() << "the request waited for the preparation";
    }
    auto answer = asked.get();
    // Still one running: the answer came while the first preparation was blocked, not after it.
    EXPECT_EQ(media::stack_preparations_running(), 1) << "answered only after the preparation";
    if (c.failure) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), *c.failure);
    } else {
      EXPECT_TRUE(answer.ok());
    }
  }
  // Four requests later the count is still that of the device list alone, so a connect request
  // begins no preparation.
  EXPECT_EQ(preparation.runs(), 1);
}

// Quit: a preparation still running is waited for (it may be inside the
// crypto libraries' set-up, which must not race their clean-up at exit),
// and none begins once the quit has begun.
TEST_F(IdentityCalls, QuitWaitsForAPreparationStillRunningAndBeginsNoOther) {
  BlockedPreparation preparation;
  media::enable_stack_preparation();
  ASSERT_TRUE(api::list_devices(std::nullopt).ok());
  ASSERT_TRUE(preparation.wait_started(1));
  // A bound of zero just asks: a preparation is still running, so the answer is 0.
  EXPECT_EQ(lumaphore_end_video_sessions(0), 0) << "quit went on while a preparation ran";
  preparation.release(/*fail=*/true);
  // With the run released the wait ends and answers 1. The preparation is made to fail here, which
  // shows that quitting waits for its end, not for its success.
  EXPECT_EQ(lumaphore_end_video_sessions(30'000), 1);

  // Closes the gate again, so a preparation begun after the quit would block and show in the
  // running count below.
  preparation.hold();
  (void)api::list_devices(std::nullopt);
  EXPECT_EQ(media::stack_preparations_running(), 0) << "a preparation began after the quit";
  EXPECT_EQ(preparation.runs(), 1);
}

// --- Pairing ------------------------------------------------------------------------------------

TEST_F(IdentityCalls, PairingTexts) {
  fake_->ticket = idlib::PairTicket{"p-1", "482913", 300};
  EXPECT_EQ(api::pair_start("Kitchen Mac", std::nullopt).value(), (api::PairTicketDto{"p-1", "482913", 300}));

  // Without a scripted result the poll answers false. That is a successful answer, which the
  // caller must keep apart from an error.
  EXPECT_FALSE(api::pair_poll("p-1", std::nullopt).value());
  fake_->poll_result = true;
  EXPECT_TRUE(api::pair_poll("p-1", std::nullopt).value());

  // Poll and approve word the same error differently. For example, a 404 is "expired" to the
  // polling side and "code not found or expired" to the approving side, and a 429 gets its own
  // text just on approval. Other errors keep their display text on both.
  struct Case {
    IdentityError error;
    const char* poll_text;
    const char* approve_text;
  } cases[] = {
      {IdentityError::api(404, "not found"), "expired", "code not found or expired"},
      {IdentityError::api(429, "slow down"), "API error (429): slow down", "too many attempts, wait a minute"},
      {IdentityError::api(500, "boom"), "API error (500): boom", "API error (500): boom"},
      {IdentityError::not_logged_in(), "not logged in", "not logged in"},
  };
  for (const auto& c : cases) {
    fake_->poll_result = Err{c.error};
    fake_->approved = Err{c.error};
    EXPECT_EQ(api::pair_poll("p-1", std::nullopt).error(), c.poll_text);
    EXPECT_EQ(api::pair_approve("482913", std::nullopt).error(), c.approve_text);
  }
  fake_->approved = idlib::PairApproved{"Kitchen Mac"};
  EXPECT_EQ(api::pair_approve("482913", std::nullopt).value(), "Kitchen Mac");
}

// --- Web sign-in and the nonce -----------------------------------------------------------------------

TEST_F(IdentityCalls, WebSignInCompletion) {
  // signed_in has three states: true for a completed sign-in, false for one the user cancelled,
  // which is a value and not an error, and absent when the call must fail with the given text.
  struct Case {
    Result<void, IdentityError> outcome;
    std::optional<bool> signed_in;
    const char* error;
  } cases[] = {
      {{}, true, ""},
      {Err{IdentityError::sign_in_cancelled()}, false, ""},
      {Err{IdentityError::sign_in("access_denied")}, std::nullopt, "sign-in failed: access_denied"},
      {Err{IdentityError::sign_in("no code in callback")}, std::nullopt, "sign-in failed: no code in callback"},
      {Err{IdentityError::api(400, "bad code")}, std::nullopt, "API error (400): bad code"},
  };
  for (const auto& c : cases) {
    fake_->web_login_result = c.outcome;
    // Both providers have the same signature and read the same scripted result, so one loop over
    // function pointers holds them to the same mapping.
    for (auto* call : {&api::login_with_apple_web, &api::login_with_google_web}) {
      auto r = call("lumaphore-client://auth?code=x", "verifier", std::nullopt);
      if (c.signed_in) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), *c.signed_in);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

TEST_F(IdentityCalls, WebSignInStartsNeedNoSession) {
  auto apple = api::web_sign_in_start(std::nullopt).value();
  // Calling rfind with position 0 is a prefix test: the rest of the URL, starting with the
  // challenge, differs from call to call. The redirect address must be percent-encoded, as it is
  // itself a URL inside a query.
  EXPECT_EQ(apple.authorize_url.rfind("http://127.0.0.1:8080/auth/apple/web/start?redirect_uri="
                                      "lumaphore-client%3A%2F%2Fauth&code_challenge=",
                                      0),
            0u)
      << apple.authorize_url;
  // 43 characters is the shortest code verifier that PKCE allows.
  EXPECT_EQ(apple.code_verifier.size(), 43u);
  EXPECT_EQ(apple.callback_scheme, "lumaphore-client");

  // The base ends in a slash and the expected URL has a single one before auth, so the slash is
  // dropped when the path is joined on. The caller's own redirect address replaces the default.
  auto google = api::google_web_sign_in_start(std::string("myapp://done"), std::string("https://coord.example/")).value();
  EXPECT_EQ(google.authorize_url.rfind("https://coord.example/auth/google/web/start?redirect_uri=myapp%3A%2F%2Fdone&",
                                       0),
            0u)
      << google.authorize_url;
  EXPECT_EQ(google.callback_scheme, "lumaphore-client");
  // Each start makes its own verifier; a shared one would tie two separate sign-ins together.
  EXPECT_NE(google.code_verifier, apple.code_verifier);
  auto google_default = api::google_web_sign_in_start(std::nullopt, std::nullopt).value();
  EXPECT_NE(google_default.authorize_url.find("redirect_uri=lumaphore-client%3A%2F%2Fauth&"), std::string::npos);

  auto bad = api::web_sign_in_start(std::string("not a url"));
  ASSERT_FALSE(bad.ok());
  // Just the prefix is compared, since the text after it comes from the URL check.
  EXPECT_EQ(bad.error().rfind("sign-in failed: coordinator URL: ", 0), 0u) << bad.error();
  // Building the start address, failed attempt included, leaves the shared session unfilled, so it
  // does not settle the coordinator for later calls.
  EXPECT_TRUE(bases().empty());
}

TEST_F(IdentityCalls, AppleNonceIsSixtyFourLowerCaseHexDigitsWithItsDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto nonce = api::apple_nonce();
    ASSERT_EQ(nonce.raw_nonce.size(), 64u);
    EXPECT_EQ(nonce.raw_nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce.raw_nonce;
    // The digest is taken over the hex text as it stands, not over the bytes the digits encode.
    // Hashing decoded bytes would give another value.
    EXPECT_EQ(nonce.hashed_nonce, idlib::hex_lower(idlib::sha256(idlib::as_bytes(nonce.raw_nonce))));
    EXPECT_EQ(nonce.hashed_nonce.size(), 64u);
    seen.insert(nonce.raw_nonce);
  }
  // A set drops duplicates, so four entries mean that the four nonces all differ.
  EXPECT_EQ(seen.size(), 4u);
  // The digest is of the 64 characters of text (a known vector).
  EXPECT_EQ(idlib::hex_lower(idlib::sha256(idlib::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(bases().empty());
}

TEST_F(IdentityCalls, AppStorageDirIsRecorded) {
  api::set_app_storage_dir("/tmp/lumaphore-app-support");
  // Read back through the identity library, which shows that the directory set on the engine's
  // side arrives there.
  EXPECT_EQ(idlib::app_storage_dir(), std::optional<std::string>("/tmp/lumaphore-app-support"));
}

// --- What the relayed video session takes -------------------------------------------------------------------

TEST_F(IdentityCalls, RelaySignalingIdentityFailuresInOrder) {
  // Each case spoils one input and keeps the other two good, so the text must come from that
  // input: the peer id absent or malformed, the token refused, the device id absent or unreadable.
  struct Case {
    std::optional<std::string> peer;
    Result<std::string, IdentityError> token;
    Result<std::optional<Uuid>, IdentityError> device;
    std::string error;
  } cases[] = {
      {std::nullopt, std::string("t"), std::optional<Uuid>(uuid(kHostId)),
       "missing peer_device_id for cloud signaling"},
      {std::string("peer"), std::string("t"), std::optional<Uuid>(uuid(kHostId)), Uuid::parse("peer").error()},
      {std::string(kHostId), Err{IdentityError::not_logged_in()}, std::optional<Uuid>(uuid(kHostId)),
       "not logged in"},
      {std::string(kHostId), std::string("t"), std::optional<Uuid>{}, "local device not registered"},
      {std::string(kHostId), std::string("t"), Err{IdentityError::storage("locked")},
       "token storage error: locked"},
  };
  for (const auto& c : cases) {
    fake_->token = c.token;
    fake_->device_id = c.device;
    // Unlike the synchronous device id call, which answers an absent value for both, this one
    // keeps an unregistered device apart from a storage failure.
    auto r = ident::relay_signaling_identity(std::nullopt, c.peer);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(IdentityCalls, RelaySignalingIdentityCarriesTheSessionsCoordinatorAndAFreshTokenSource) {
  const Uuid me = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  fake_->token = std::string("first-token");
  fake_->device_id = std::optional<Uuid>(me);
  (void)api::is_logged_in(std::string("http://a.example:8080"));

  // The session was already filled for the a host by the call above, so naming the b host here
  // changes nothing: the identity must carry the coordinator that its token belongs to.
  auto id = ident::relay_signaling_identity(std::string("http://b.example:8080"), std::string(kHostId)).value();
  EXPECT_EQ(id.coordinator_base, "http://a.example:8080");
  EXPECT_EQ(id.access_token, "first-token");
  EXPECT_EQ(id.local_device_id, me);
  EXPECT_EQ(id.peer_device_id, uuid(kHostId));
  // The identity refers to the shared session itself, not to a second one.
  EXPECT_EQ(id.session.get(), fake_.get());

  fake_->token = std::string("second-token");
  // The token source asks the session again at each call, so it sees the replaced token, while
  // access_token stays the one read when the identity was made. A later failure comes back as
  // display text.
  EXPECT_EQ(id.token_source().value(), "second-token");
  fake_->token = Err{IdentityError::not_logged_in()};
  EXPECT_EQ(id.token_source().error(), "not logged in");
}

TEST_F(IdentityCalls, RelayCredentials) {
  idlib::TurnCredentials creds{{"turn:relay.example:3478"}, "user", "secret", 600, std::nullopt};
  fake_->turn = std::optional<idlib::TurnCredentials>(creds);
  EXPECT_EQ(ident::account_relay_credentials(*fake_), creds);

  fake_->turn = std::optional<idlib::TurnCredentials>{};
  EXPECT_EQ(ident::account_relay_credentials(*fake_), std::nullopt);
  // Having no relay credentials is a normal state and is not logged; just the failure below leaves
  // a line.
  EXPECT_EQ(log_count("TURN credentials"), 0u) << log_text();

  fake_->turn = Err{IdentityError::api(500, "boom")};
  // A failed request gives the same absent value as having no credentials, so the log line is what
  // tells the two apart.
  EXPECT_EQ(ident::account_relay_credentials(*fake_), std::nullopt);
  EXPECT_EQ(log_count("lumaphore_engine::api::video: TURN credentials unavailable: API error (500): boom"), 1u)
      << log_text();
}

}  // namespace
}  // namespace lumaphore::engine::testing
