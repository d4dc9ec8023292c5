// The viewer session on fake time and the fake engine: the watchdog, the
// bootstrap's start, reconnects, renewal, give-up texts, unmount and the
// disconnect.

#include "lumaphore/app/core/host_addrs.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/providers/video_providers.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/app/features/viewer/viewer_session.hpp"
#include "viewer_test_support.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;
using engine::EngineError;
using engine::EngineResult;
using engine::FakeEngineApi;
using engine::SessionConnectFailure;
using engine::VideoSessionState;
using toolkit::TimePoint;

// The cases share no state, as each one gets its own watchdog. Within a case every tick builds on
// the ones before it, so the order of the rows is part of what is tested.
TEST(StreamWatchdog, TableOfTicks) {
  struct Tick {
    double at;  // seconds after the reset
    // Both counters are running totals as the engine reports them, not the change since the last
    // tick. The watchdog has to compare them with what it saw before.
    std::int64_t published;
    std::int64_t received;
    WatchdogAction expect;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  using A = WatchdogAction;
  // In the stall case the only picture comes at 0.5 s. At 2.5 s frames have kept arriving for 2 s
  // without a new one, so it recovers. The ticks at 3 and 5.4 s fall within the 3 s after that
  // recover and do nothing. Those at 5.5 and 8.5 s recover again, and at 11.5 s the three recovers
  // are used up, so it asks for a reconnect. The limits are inclusive: exactly 20 s without a
  // picture already reconnects.
  const std::vector<Case> cases = {
      {"no picture within 20 s", {{0.5, 0, 0, A::none}, {19.5, 0, 0, A::none}, {20, 0, 0, A::reconnect}}},
      {"frames arriving but never published: a stall 2 s after the first frame, not after the start",
       {{1, 0, 3, A::none}, {2, 0, 4, A::none}, {3, 0, 5, A::recover}, {5.5, 0, 6, A::none}, {6, 0, 7, A::recover}}},
      {"a slow connection: the first frame 3 s after the start is not a stall before its picture",
       {{3, 0, 1, A::none}, {3.2, 0, 2, A::none}, {3.3, 1, 3, A::streaming}, {4, 2, 4, A::none}}},
      {"first picture streams, later ones do nothing",
       {{0.5, 1, 1, A::streaming}, {1, 2, 2, A::none}, {30, 2, 2, A::none}}},
      {"stall: recover, cooldown 3 s, three recovers then reconnect",
       {{0.5, 1, 1, A::streaming},
        {1, 1, 5, A::none},
        {2.5, 1, 6, A::recover},
        {3, 1, 7, A::none},
        {5.4, 1, 8, A::none},
        {5.5, 1, 9, A::recover},
        {8.5, 1, 10, A::recover},
        {11.5, 1, 11, A::reconnect}}},
      {"a new picture clears the recovers and the cooldown",
       {{0.5, 1, 1, A::streaming},
        {2.5, 1, 6, A::recover},
        {3, 2, 7, A::none},
        {5, 2, 8, A::recover}}},
      {"no frames arriving after the first picture: nothing", {{0.5, 1, 1, A::streaming}, {60, 1, 1, A::none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWatchdog w;
    // With a start one hour from the clock's zero, a time measured from zero instead of from the
    // reset would give other actions than the table's.
    const TimePoint start = TimePoint{} + 1h;
    w.reset(start, 0, 0);
    for (const auto& t : c.ticks) {
      SCOPED_TRACE(t.at);
      const auto now = start + std::chrono::duration_cast<toolkit::Duration>(std::chrono::duration<double>(t.at));
      EXPECT_EQ(w.tick(now, t.published, t.received), t.expect);
    }
  }
  // The engine counts in unsigned 64 bits and the watchdog in signed ones. A plain cast of this
  // value would give -1, a total that seems to run backwards, so the conversion stops at the
  // largest signed value.
  EXPECT_EQ(frameCounter(~0ull), std::numeric_limits<std::int64_t>::max());
}

// The engine's answers come from the members below. A test changes published, receivedFrames or
// state and then advances the fake time, and the session meets the new value at its next check.
class Session : public testing::ViewerTest {
 protected:
  // The base SetUp comes first because it creates the fake that the handlers are set on.
  void SetUp() override {
    ViewerTest::SetUp();
    channel.set_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
      if (call.method == "createTexture") {
        result.success(toolkit::Value(textureId));
      } else {
        // Whatever is not createTexture lands here, so this counts every other call on the texture
        // channel.
        ++disposed;
        result.success();
      }
    });
    // These lambdas read the members when they are called, not when they are set, so a test can
    // change an answer halfway through without setting a handler again.
    fake->handlers.videoFramesPublished = [this] { return EngineResult<std::uint64_t>(published); };
    fake->handlers.videoFramesReceived = [this] { return EngineResult<std::uint64_t>(receivedFrames); };
    fake->handlers.videoSessionState = [this] { return EngineResult<VideoSessionState>(state); };
  }
  std::unique_ptr<VideoBootstrap> make(SessionParams params = {}) {
    ViewerEnv env{&scheduler, &providers, &messenger, nullptr, nullptr, &lifecycle, {}};
    auto b = std::make_unique<VideoBootstrap>(env, std::move(params), "https://coord.test", nullptr);
    // Runs the queued steps of the start without moving the fake time. Tests can check the started
    // or failed session right after make, before the first periodic check.
    scheduler.run_microtasks();
    return b;
  }
  VideoStreamStatus status() { return providers.get(videoStreamStatusProvider).value(); }
  std::optional<std::string> message() { return providers.get(videoStatusMessageProvider).value(); }
  // The first start counts too, so one reconnect that gets as far as starting gives 2.
  std::size_t starts() const { return fake->calls.startVideoSession.size(); }

  // The order matters: the channel uses the messenger and is destroyed before it, and the
  // scheduler in the base class outlives both.
  toolkit::ProviderContainer providers;
  toolkit::Messenger messenger{scheduler};
  toolkit::MethodChannel channel{messenger, VideoTexturePlatform::kChannel};
  toolkit::FakeLifecycle lifecycle;
  // What createTexture answers. A negative value makes the start fail.
  std::int64_t textureId = 7;
  int disposed = 0;
  std::uint64_t published = 0;
  std::uint64_t receivedFrames = 0;
  VideoSessionState state = VideoSessionState::running;
};

TEST_F(Session, StartsInputTextureAndVideoThenStreams) {
  providers.get(videoTextureIdProvider).set(99);  // an earlier viewer's texture
  SessionParams params{"10.0.0.2:9848", std::nullopt, std::nullopt, engine::SignalingModeDto::lanDirect};
  auto b = make(params);
  // The input session is started before any other engine call.
  EXPECT_EQ(fake->log()[0], "startChannelInputSession");
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(fake->calls.startVideoSession[0].mediaAddr, "10.0.0.2:9848");
  EXPECT_EQ(fake->calls.startVideoSession[0].coordinatorUrl, "https://coord.test");
  // The texture this session created replaces the 99 left in the provider.
  EXPECT_EQ(providers.get(videoTextureIdProvider).value(), 7);
  EXPECT_TRUE(providers.get(videoRetryProvider).value());
  EXPECT_EQ(status(), VideoStreamStatus::connecting);
  EXPECT_EQ(console.back(), "Lumaphore: video session started (LAN 10.0.0.2:9848)");
  published = 1;
  // The session looks at the engine every 500 ms, so this is the first check that can see the
  // published picture.
  scheduler.advance(500ms);
  EXPECT_EQ(status(), VideoStreamStatus::streaming);
  b.reset();
  // The destructor leaves work in the queue, and the disposal is counted once that has run.
  scheduler.run_microtasks();
  EXPECT_EQ(disposed, 1);
  EXPECT_EQ(fake->calls.stopVideoSession.size(), 1u);
}

// The keyboard capture starts with the input session, after the session
// became active: once it has started the key handler knows the capture is
// active, and does not also send the keys the capture hands on itself.
TEST_F(Session, TheKeyboardCaptureIsKnownActiveOnceTheInputSessionHasStarted) {
  // The fake capture turns active only when an input session start has been recorded. Asking any
  // earlier gives false.
  fake->handlers.isKeyboardCaptureActive = [this] {
    return EngineResult<bool>(!fake->calls.startChannelInputSession.empty());
  };
  desktopSessionActive().set(true);
  // This early refresh stores false, so the true expected at the end can only come from the
  // bootstrap asking again after its input session started.
  refreshNativeKeyboardCapture();
  EXPECT_FALSE(nativeKeyboardCaptureActive().value());
  auto b = make();
  EXPECT_TRUE(nativeKeyboardCaptureActive().value());
}

// The texture is created before the video session starts, so a bad id ends the start with no
// startVideoSession call at all.
TEST_F(Session, NegativeTextureIdIsAStartFailure) {
  textureId = -1;
  auto b = make();
  EXPECT_EQ(status(), VideoStreamStatus::failed);
  EXPECT_EQ(message(), "연결을 시작하지 못했습니다: Failed to create video texture");
  EXPECT_EQ(starts(), 0u);
  // The failure path stops the video session once even though none was started.
  EXPECT_EQ(fake->calls.stopVideoSession.size(), 1u);
  EXPECT_EQ(console.front(), "Lumaphore video bootstrap failed: Failed to create video texture");
  // 30 s is longer than the watchdog's 20 s limit and the reconnect delays, so a timer still
  // running would have changed the status by now.
  scheduler.advance(30s);
  EXPECT_EQ(status(), VideoStreamStatus::failed);  // nothing runs while failed
}

// The engine keeps reporting ended, so each restarted session is found lost at the check 500 ms
// after its start. The give-up comes at 0.5 + 1 + 0.5 + 3 + 0.5 + 6 + 0.5 = 12 s, after one first
// start and three reconnects.
TEST_F(Session, ReconnectsAfterOneThreeSixSecondsThenGivesUp) {
  auto b = make();
  state = VideoSessionState::ended;
  scheduler.advance(500ms);
  EXPECT_EQ(status(), VideoStreamStatus::reconnecting);
  EXPECT_EQ(message(), "연결이 끊겨 다시 연결하는 중… (1/3)");
  // One millisecond short of the first delay, and the next step completes it, which pins the delay
  // to exactly 1 s.
  scheduler.advance(999ms);
  EXPECT_EQ(starts(), 1u);  // single flight: the checks in between did nothing
  scheduler.advance(1ms);
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(status(), VideoStreamStatus::reconnecting);
  scheduler.advance(500ms);
  EXPECT_EQ(message(), "연결이 끊겨 다시 연결하는 중… (2/3)");
  scheduler.advance(3s);
  EXPECT_EQ(starts(), 3u);
  scheduler.advance(500ms);
  EXPECT_EQ(message(), "연결이 끊겨 다시 연결하는 중… (3/3)");
  scheduler.advance(6s);
  EXPECT_EQ(starts(), 4u);
  // The fourth loss finds all three attempts used, so it fails instead of waiting again.
  scheduler.advance(500ms);
  EXPECT_EQ(status(), VideoStreamStatus::failed);
  EXPECT_EQ(message(), "연결이 끊겼습니다. 네트워크를 확인한 뒤 다시 연결해 주세요.");
  // The retry button starts again from attempt 1 after 1 s.
  state = VideoSessionState::running;
  (*providers.get(videoRetryProvider).value())();
  // No time has passed since the button, so the retry writes its text at once and only the start
  // waits.
  EXPECT_EQ(message(), "연결이 끊겨 다시 연결하는 중… (1/3)");
  scheduler.advance(1s);
  EXPECT_EQ(starts(), 5u);
  published = 3;
  scheduler.advance(500ms);
  EXPECT_EQ(status(), VideoStreamStatus::streaming);
  // A picture gives the session its full three attempts back. A mere successful start does not, or
  // the count above would never have reached 3.
  EXPECT_EQ(b->reconnectAttempts(), 0);
}

TEST_F(Session, LostStateTextsAndTheLastAttemptsTextWins) {
  auto b = make();
  state = VideoSessionState::natTraversalFailed;
  // Set after make, so the first start succeeded and only the reconnects fail.
  fake->handlers.startVideoSession = [](const engine::StartVideoSessionArgs&) {
    return FakeEngineApi::fails<void>(EngineError::engine_text("no route"));
  };
  // There are no 500 ms checks between the delays: a failed start leads straight to the next
  // attempt, as there is no session whose loss must first be noticed.
  scheduler.advance(500ms + 1s + 3s + 6s);
  EXPECT_EQ(status(), VideoStreamStatus::failed);
  EXPECT_EQ(message(), "연결에 실패했습니다: no route");
  // One line for each of the three reconnects; the first start adds none.
  EXPECT_EQ(std::count(console.begin(), console.end(), "Lumaphore reconnect failed: no route"), 3);
}

TEST_F(Session, UnauthorizedStateTextWhenRenewalsSucceedButTheStreamIsLost) {
  auto b = make();
  state = VideoSessionState::unauthorized;
  // Here every restart succeeds, so each loss costs one more 500 ms check, 12 s in all. No attempt
  // failed with a text of its own, so the give-up text is the one for the lost state.
  scheduler.advance(500ms + 1s + 500ms + 3s + 500ms + 6s + 500ms);
  EXPECT_EQ(status(), VideoStreamStatus::failed);
  EXPECT_EQ(message(), "Mac이 이 연결을 허용하지 않았습니다.\nMac의 Lumaphore Host에서 이 기기를 승인해 주세요.");
}

TEST_F(Session, RenewalTakesTheNewGrantOrStopsOnDenial) {
  SessionParams params{std::nullopt, "host-1", "aa", engine::SignalingModeDto::cloud};
  auto b = make(params);
  engine::ConnectDto grant{"10.1.1.1:9847", std::nullopt, engine::SignalingModeDto::lanDirect, "host-1", "bb"};
  // One answer for each attempt, in order. The handler removes what it gives out, so there may be
  // no third request before it is replaced below.
  std::vector<EngineResult<engine::ConnectDto>> answers = {
      EngineResult<engine::ConnectDto>(Err(EngineError::connect(SessionConnectFailure::hostTimeout))),
      EngineResult<engine::ConnectDto>(grant)};
  fake->handlers.requestSessionConnect = [&](const engine::RequestSessionConnectArgs& a) {
    EXPECT_EQ(a.deviceId, "host-1");
    EXPECT_EQ(a.coordinatorUrl, "https://coord.test");
    auto next = answers.front();
    answers.erase(answers.begin());
    return toolkit::Future<EngineResult<engine::ConnectDto>>::ready(next);
  };
  state = VideoSessionState::ended;
  // 500 ms until the loss is noticed and 1 s of delay. The renewal comes before the start, so when
  // it fails no video session is started and the count stays at 1.
  scheduler.advance(1500ms);  // the first renewal times out: the next attempt follows
  EXPECT_EQ(message(), "연결이 끊겨 다시 연결하는 중… (2/3)");
  EXPECT_EQ(starts(), 1u);
  // Healthy again before the second attempt, or the session it starts would be found lost at the
  // next check.
  state = VideoSessionState::running;
  scheduler.advance(3s);
  ASSERT_EQ(starts(), 2u);
  // The host id stays, the last two values come from the grant, and the grant's address is not
  // taken into the parameters.
  EXPECT_EQ(b->params(), (SessionParams{std::nullopt, "host-1", "bb", engine::SignalingModeDto::lanDirect}));
  EXPECT_EQ(fake->calls.startVideoSession[1].mediaAddr, std::nullopt);  // no derivation on renewal
  EXPECT_EQ(providers.get(hostAddrProvider).value(), "10.1.1.1:9847");
  EXPECT_EQ(providers.get(sessionConnectProvider).value(), grant);
  // The shell derives the media address from the new grant: the session starts once more.
  b->configure(viewerSessionParams(providers));
  scheduler.run_microtasks();
  ASSERT_EQ(starts(), 3u);
  // The grant's address with port 9847 has become the media address with port 9848.
  EXPECT_EQ(fake->calls.startVideoSession[2].mediaAddr, "10.1.1.1:9848");

  // Denied: failed at once.
  fake->handlers.requestSessionConnect = [](const engine::RequestSessionConnectArgs&) {
    return FakeEngineApi::fails<engine::ConnectDto>(EngineError::connect(SessionConnectFailure::hostDenied));
  };
  state = VideoSessionState::ended;
  scheduler.advance(500ms);
  scheduler.advance(6s);  // attempt 3 of 3 (attempts are not reset without a stream)
  EXPECT_EQ(status(), VideoStreamStatus::failed);
  EXPECT_EQ(message(), "Mac에서 연결을 거부했습니다.");
}

TEST_F(Session, TableOfRenewalFailures) {
  using F = SessionConnectFailure;
  const std::string noAnswer = "Mac이 응답하지 않습니다.\nMac이 켜져 있고 Lumaphore Host가 실행 중인지 확인해 주세요.";
  struct Case {
    F failure;
    std::string text;
    // True for refusals that asking again will not change: one request and then failed. False lets
    // the session use all three attempts.
    bool stopsAtOnce;
  };
  const std::vector<Case> cases = {
      {F::hostDenied, "Mac에서 연결을 거부했습니다.", true},
      {F::notRegistered, "이 기기가 등록되지 않았습니다. 앱을 다시 시작해 주세요.", true},
      {F::hostTimeout, noAnswer, false},
      {F::hostExpired, noAnswer, false},
      {F::other, "연결에 실패했습니다. 네트워크를 확인해 주세요.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(requestFailureMessage(c.failure), c.text);
    // The case before left a lost state behind, and this session must start healthy.
    state = VideoSessionState::running;
    auto b = make(SessionParams{std::nullopt, "host-1", "aa", engine::SignalingModeDto::cloud});
    int requests = 0;
    fake->handlers.requestSessionConnect = [&](const engine::RequestSessionConnectArgs&) {
      ++requests;
      return FakeEngineApi::fails<engine::ConnectDto>(EngineError::connect(c.failure));
    };
    state = VideoSessionState::natTraversalFailed;
    scheduler.advance(500ms + 1s);
    EXPECT_EQ(requests, 1);
    if (c.stopsAtOnce) {
      EXPECT_EQ(status(), VideoStreamStatus::failed);
      EXPECT_EQ(message(), c.text);
    } else {
      EXPECT_EQ(status(), VideoStreamStatus::reconnecting);
      EXPECT_EQ(message(), "연결이 끊겨 다시 연결하는 중… (2/3)");
      // Only the delays of attempts 2 and 3 count here. A failed renewal starts no session, so no
      // check is needed to notice a loss in between.
      scheduler.advance(3s + 6s);
      EXPECT_EQ(requests, 3);
      EXPECT_EQ(status(), VideoStreamStatus::failed);
      EXPECT_EQ(message(), c.text);  // the last attempt's text, not the lost state's
    }
    // Time enough for any further attempt, so the request count shows that the session has really
    // stopped.
    scheduler.advance(30s);
    EXPECT_EQ(requests, c.stopsAtOnce ? 1 : 3);
    // The session must go before requests and c, which the handler holds by reference, and before
    // the next case makes its own on the same providers.
    b.reset();
    scheduler.run_microtasks();
  }
}

TEST_F(Session, UnmountDuringADelayWritesNothing) {
  auto b = make();
  state = VideoSessionState::ended;
  scheduler.advance(500ms);
  b.reset();
  // Written after the session is gone, so any late write from its pending 1 s delay would replace
  // this text.
  providers.get(videoStatusMessageProvider).set("kept");
  scheduler.advance(30s);
  EXPECT_EQ(message(), "kept");
  EXPECT_EQ(starts(), 1u);
}

TEST_F(Session, LifecycleResumeChecksAndDetachStops) {
  auto b = make();
  published = 1;
  // No fake time is advanced here: coming back to the foreground checks the engine at once instead
  // of waiting for the next 500 ms.
  lifecycle.set(toolkit::LifecycleState::resumed);
  EXPECT_EQ(status(), VideoStreamStatus::streaming);
  // The bootstrap is still alive, so the stop comes from the lifecycle change and not from its
  // destructor.
  lifecycle.set(toolkit::LifecycleState::detached);
  EXPECT_EQ(fake->calls.stopVideoSession.size(), 1u);
}

TEST_F(Session, SessionParamsFromGrantOrHostAddress) {
  // Without a grant the media address is derived from the default host address, and there is
  // neither a host id nor a wait for one.
  EXPECT_EQ(viewerSessionParams(providers),
            (SessionParams{mediaAddrFromControl(kDefaultHostControlAddr), std::nullopt, std::nullopt,
                           engine::SignalingModeDto::lanDirect}));
  providers.get(sessionConnectProvider)
      .set(engine::ConnectDto{"relay", std::nullopt, engine::SignalingModeDto::cloud, "host-9", std::nullopt});
  // A cloud grant's address is not used as a media address. The host id and the signaling mode
  // come from the grant.
  EXPECT_EQ(viewerSessionParams(providers),
            (SessionParams{std::nullopt, "host-9", std::nullopt, engine::SignalingModeDto::cloud}));
}

TEST_F(Session, DisconnectLeavesTheViewerThenStopsBothSessions) {
  providers.get(sessionConnectedProvider).set(true);
  providers.get(sessionConnectProvider).set(engine::ConnectDto{});
  desktopSessionActive().set(true);
  mobileSessionActive().set(true);
  // Stopping the input session fails, and the video session must still be stopped after it.
  fake->handlers.stopInputSession = [] { return FakeEngineApi::fails<void>(EngineError::engine_text("gone")); };
  (void)disconnectViewer(&providers);
  // Nothing has run the scheduler, so the session flags are cleared within the call itself and do
  // not wait for the engine.
  EXPECT_FALSE(providers.get(sessionConnectedProvider).value());
  EXPECT_FALSE(providers.get(sessionConnectProvider).value());
  EXPECT_FALSE(desktopSessionActive().value());
  EXPECT_FALSE(mobileSessionActive().value());
  EXPECT_EQ(fake->log(), (std::vector<std::string>{"stopInputSession", "stopVideoSession"}));
  // The failure ends as a single console line; it does not bring the cleared state back.
  EXPECT_EQ(console, (std::vector<std::string>{"Lumaphore: disconnect cleanup error: gone"}));
}

}  // namespace
}  // namespace lumaphore::app
