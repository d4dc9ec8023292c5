/*
 * Runs the remote video session behind the viewer, from the first connection to the disconnect.
 * The bootstrap starts the input session, creates a texture and starts the engine's video session.
 * A periodic check then reads the engine's session state and feeds the frame counters to the
 * watchdog, which asks for a decoder rebuild or a reconnect. Reconnecting renews the grant where
 * there is a peer device and starts the session again, within a limited number of attempts.
 * Results reach the screen only through providers for texture, status, message and retry action.
 * Coroutines hold a weak reference to a shared alive flag and test it after a wait before they
 * touch the object again.
 */
#include "lumaphore/app/features/viewer/viewer_session.hpp"

#include <QVBoxLayout>

#include <limits>

#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/host_addrs.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/engine/api/identity.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/app/engine/api/video.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"

namespace lumaphore::app {

namespace {

constexpr const char* kDefaultLostText = "연결이 끊겼습니다. 네트워크를 확인한 뒤 다시 연결해 주세요.";

// These four states send check() straight to a reconnect. In any other state the frame counters
// decide.
bool sessionLost(engine::VideoSessionState state) {
  using S = engine::VideoSessionState;
  return state == S::ended || state == S::natTraversalFailed || state == S::unauthorized || state == S::failed;
}

// A failed read counts as 0. The watchdog's tick reacts only to a rise, so it takes this as no
// progress.
std::int64_t published() {
  auto r = engine::api::videoFramesPublished();
  return r.ok() ? frameCounter(r.value()) : 0;
}
std::int64_t received() {
  auto r = engine::api::videoFramesReceived();
  return r.ok() ? frameCounter(r.value()) : 0;
}

}  // namespace

// Clamps instead of wrapping: a plain cast of 2^63 would turn negative and look like a counter
// running backwards, while here it becomes 2^63 - 1.
std::int64_t frameCounter(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

// A grant takes precedence over the stored host address. Without one the mode is lanDirect and
// peerDeviceId stays unset, which later makes renewSession() restart with the same parameters
// instead of requesting a new grant.
SessionParams viewerSessionParams(toolkit::ProviderContainer& providers) {
  const auto& grant = providers.get(sessionConnectProvider).value();
  const std::string control = grant ? grant->control_addr : providers.get(hostAddrProvider).value();
  SessionParams p;
  p.signalingMode = grant ? grant->signaling_mode : engine::SignalingModeDto::lanDirect;
  p.mediaAddr = grant ? grant->media_addr : std::nullopt;
  // Only a LAN session derives its media address from the control address. A cloud grant without
  // one keeps it empty.
  if (!p.mediaAddr && p.signalingMode == engine::SignalingModeDto::lanDirect) p.mediaAddr = mediaAddrFromControl(control);
  if (grant) {
    p.peerDeviceId = grant->peer_device_id;
    p.sessionKey = grant->session_key;
  }
  return p;
}

// ---- watchdog ----

void StreamWatchdog::reset(toolkit::TimePoint now, std::int64_t published, std::int64_t received) {
  // The current counters become the baseline, so frames counted before this start are not taken
  // for progress of the new session.
  startedAt_ = now;
  lastPublished_ = published;
  lastReceived_ = received;
  lastPublishedAt_.reset();
  lastReceivedAt_.reset();
  firstReceivedAt_.reset();
  lastRecoverAt_.reset();
  recoverCount_ = 0;
  sawFirstFrame_ = false;
}

// Compares the counters with the last ones seen and returns at most one action. Suppose
// stallTimeout is 4 s, recoverCooldown 3 s and maxRecovers 2, with the last picture at 10 s and
// frames still arriving: the result is recover at 14 s and 17 s, then reconnect at 20 s.
WatchdogAction StreamWatchdog::tick(toolkit::TimePoint now, std::int64_t published, std::int64_t received) {
  if (received > lastReceived_) {
    lastReceived_ = received;
    lastReceivedAt_ = now;
    if (!firstReceivedAt_) firstReceivedAt_ = now;
  }
  if (published > lastPublished_) {
    lastPublished_ = published;
    lastPublishedAt_ = now;
    // A new picture ends the stall, so the next one gets the full number of recovers again.
    recoverCount_ = 0;
    lastRecoverAt_.reset();
    // Streaming is reported once per reset(). Later pictures return none.
    if (sawFirstFrame_) return WatchdogAction::none;
    sawFirstFrame_ = true;
    return WatchdogAction::streaming;
  }
  // A stall is measured from the last published picture or, before there is one, from the first
  // frame received.
  const toolkit::TimePoint reference =
      lastPublishedAt_ ? *lastPublishedAt_ : (firstReceivedAt_ ? *firstReceivedAt_ : startedAt_);
  // Frames must have arrived after the reference point. If nothing arrives, rebuilding the decoder
  // is not tried, because there is nothing to decode.
  if (lastReceivedAt_ && *lastReceivedAt_ > reference && now - reference >= limits_.stallTimeout) {
    // Tested before the recover count, so the last recover also gets its cooldown before a
    // reconnect is asked for.
    if (lastRecoverAt_ && now - *lastRecoverAt_ < limits_.recoverCooldown) return WatchdogAction::none;
    if (recoverCount_ >= limits_.maxRecovers) return WatchdogAction::reconnect;
    ++recoverCount_;
    lastRecoverAt_ = now;
    return WatchdogAction::recover;
  }
  // Applies only until the first picture. After that, a time without arriving frames gives none,
  // and a lost session shows through the engine's state in check().
  if (!sawFirstFrame_ && now - startedAt_ >= limits_.firstFrameTimeout) return WatchdogAction::reconnect;
  return WatchdogAction::none;
}

// ---- texture channel ----

VideoTexturePlatform::VideoTexturePlatform(toolkit::Messenger* messenger)
    : channel_(messenger ? std::make_unique<toolkit::MethodChannel>(*messenger, kChannel) : nullptr) {}

// Without a messenger there is no channel and the call fails at once. A reply that is not an
// integer, or is negative, counts as a failure too, so a successful result is 0 or more.
toolkit::Task<Result<std::int64_t, std::string>> VideoTexturePlatform::createTexture() {
  using R = Result<std::int64_t, std::string>;
  const std::string failure = "Failed to create video texture";
  if (!channel_) co_return R(Err(failure));
  auto pending = channel_->invoke("createTexture");
  auto response = co_await pending;
  if (!response.ok()) {
    const auto& e = response.error();
    co_return R(Err(e.message ? *e.message : e.code));
  }
  const auto id = response.value().as_integer();
  if (!id || *id < 0) co_return R(Err(failure));
  co_return R(*id);
}

void VideoTexturePlatform::disposeTexture() {
  if (channel_) (void)channel_->invoke("disposeTexture");
}

// Turns a refused connection request into the text shown to the user. Failures without a case of
// their own fall through to the general network text.
std::string requestFailureMessage(engine::SessionConnectFailure failure) {
  using F = engine::SessionConnectFailure;
  switch (failure) {
    case F::hostDenied: return "Mac에서 연결을 거부했습니다.";
    case F::hostTimeout:
    case F::hostExpired: return "Mac이 응답하지 않습니다.\nMac이 켜져 있고 Lumaphore Host가 실행 중인지 확인해 주세요.";
    case F::notRegistered: return "이 기기가 등록되지 않았습니다. 앱을 다시 시작해 주세요.";
    case F::other: break;
  }
  return "연결에 실패했습니다. 네트워크를 확인해 주세요.";
}

// ---- bootstrap ----

VideoBootstrap::VideoBootstrap(ViewerEnv env, SessionParams params, std::string coordinatorUrl, QWidget* child,
                               QWidget* parent)
    : QWidget(parent),
      env_(std::move(env)),
      params_(std::move(params)),
      coordinatorUrl_(std::move(coordinatorUrl)),
      texture_(env_.messenger) {
  setObjectName(QStringLiteral("video-bootstrap"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
  // A new viewer starts from nothing: no texture and no retry action of an
  // earlier session (that one's action would act on a bootstrap that is gone).
  auto& p = *env_.providers;
  p.get(videoTextureIdProvider).set(std::nullopt);
  p.get(videoRetryProvider).set(nullptr);
  p.get(videoStreamStatusProvider).set(VideoStreamStatus::connecting);
  p.get(videoStatusMessageProvider).set(std::nullopt);
  std::weak_ptr<bool> alive = alive_;
  // Shared, because the retry button keeps its own copy and may outlive this object. The alive
  // test then turns a late click into a no-op.
  retryAction_ = std::make_shared<const std::function<void()>>([this, alive] {
    if (auto a = alive.lock(); a && *a) retry();
  });
  if (env_.lifecycle) {
    lifecycle_ = env_.lifecycle->listen([this](toolkit::LifecycleState s) {
      if (s == toolkit::LifecycleState::detached) (void)engine::api::stopVideoSession();
      // Checks at once on resume instead of waiting for the next timer period.
      if (s == toolkit::LifecycleState::resumed) check();
    });
  }
  (void)startVideo();
}

// The flag is cleared first, so that a coroutine or microtask resuming from here on returns before
// it uses a member.
VideoBootstrap::~VideoBootstrap() {
  *alive_ = false;
  healthTimer_.cancel();
  lifecycle_.reset();
  (void)engine::api::stopVideoSession();
  texture_.disposeTexture();
}

// Each step needs the one before it: input session, texture, then video session. The first error
// skips the rest and is reported once at the end.
toolkit::Task<void> VideoBootstrap::startVideo() {
  std::weak_ptr<bool> alive = alive_;
  const auto mounted = [&alive] {
    auto a = alive.lock();
    return a && *a;
  };
  std::optional<std::string> error;
  auto pendingInput = engine::api::startChannelInputSession();
  auto input = co_await pendingInput;
  if (!mounted()) co_return;
  if (!input.ok()) {
    error = engine::to_string(input.error());
  } else {
    // The input session has started the keyboard capture.
    refreshNativeKeyboardCapture();
    auto pendingId = texture_.createTexture();
    auto id = co_await pendingId;
    if (!mounted()) co_return;
    if (!id.ok()) {
      error = id.error();
    } else {
      // Published before the session starts, since the screen shows video only with both a texture
      // and the streaming status. The retry action is set only here, so a failure in an earlier
      // step offers no retry button.
      env_.providers->get(videoTextureIdProvider).set(id.value());
      env_.providers->get(videoRetryProvider).set(retryAction_);
      auto pendingStart = startSession();
      auto started = co_await pendingStart;
      if (!mounted()) co_return;
      if (!started.ok()) error = started.error();
    }
  }
  if (error) {
    console_log("Lumaphore video bootstrap failed: " + *error);
    fail("연결을 시작하지 못했습니다: " + *error);
  }
}

// Used by the first start, by a renewal and by configure(). An error is returned and not shown, so
// the caller decides what to do with it. It also returns success when the object is gone, so
// callers must test the alive flag themselves.
toolkit::Task<Result<void, std::string>> VideoBootstrap::startSession() {
  using R = Result<void, std::string>;
  std::weak_ptr<bool> alive = alive_;
  failed_ = false;
  if (!healthTimer_.is_active()) healthTimer_ = env_.scheduler->periodic(kHealthPeriod, [this] { check(); });
  watchdog_.reset(env_.scheduler->now(), published(), received());
  // During a reconnect the status with the attempt count stays visible.
  if (!reconnecting_) setStatus(VideoStreamStatus::connecting, std::nullopt);
  // A copy, because configure() or a renewal may replace params_ while this coroutine waits.
  const SessionParams params = params_;
  // Arguments and futures are named before each wait: temporaries inside a
  // co_await expression are not safe with GCC 12.
  const engine::StartVideoSessionArgs args{.mediaAddr = params.mediaAddr,
                                           .signalingMode = params.signalingMode,
                                           .coordinatorUrl = coordinatorUrl_,
                                           .peerDeviceId = params.peerDeviceId,
                                           .sessionKey = params.sessionKey};
  auto pending = engine::api::startVideoSession(args);
  auto started = co_await pending;
  if (!started.ok()) co_return R(Err(engine::to_string(started.error())));
  if (auto a = alive.lock(); !a || !*a) co_return R();
  console_log(std::string("Lumaphore: video session started (") +
              (params.signalingMode == engine::SignalingModeDto::cloud
                   ? std::string("cloud")
                   : "LAN " + params.mediaAddr.value_or("127.0.0.1:9848")) +
              ")");
  co_return R();
}

void VideoBootstrap::check() {
  // The timer keeps running during a reconnect and after a failure. This test keeps it from
  // starting a second recovery.
  if (reconnecting_ || failed_) return;
  auto state = engine::api::videoSessionState();
  if (state.ok() && sessionLost(state.value())) {
    (void)reconnect(state.value());
    return;
  }
  switch (watchdog_.tick(env_.scheduler->now(), published(), received())) {
    case WatchdogAction::reconnect:
      (void)reconnect(std::nullopt);
      break;
    case WatchdogAction::recover:
      console_log("Lumaphore: picture stalled — rebuilding the decoder");
      (void)engine::api::videoRecover();
      break;
    case WatchdogAction::streaming:
      // Only a real picture restores the attempts. A session that starts but shows nothing keeps
      // its count.
      reconnectAttempts_ = 0;
      setStatus(VideoStreamStatus::streaming, std::nullopt);
      break;
    case WatchdogAction::none:
      break;
  }
}

// One call lasts until a session starts or the attempts run out. The count outlives the call: if
// the first attempt starts a session that never shows a picture, the next call goes on with
// attempt 2 and its 3 s delay.
toolkit::Task<void> VideoBootstrap::reconnect(std::optional<engine::VideoSessionState> state) {
  if (reconnecting_) co_return;
  reconnecting_ = true;
  std::weak_ptr<bool> alive = alive_;
  const auto mounted = [&alive] {
    auto a = alive.lock();
    return a && *a;
  };
  std::optional<std::string> message;
  if (state == engine::VideoSessionState::natTraversalFailed) {
    message = "이 네트워크에서는 Mac에 연결할 경로를 찾지 못했습니다.\nWi-Fi나 다른 네트워크로 바꾼 뒤 다시 연결해 주세요.";
  } else if (state == engine::VideoSessionState::unauthorized) {
    message = "Mac이 이 연결을 허용하지 않았습니다.\nMac의 Lumaphore Host에서 이 기기를 승인해 주세요.";
  }
  // Indexed by the attempt number, so kMaxReconnects must not exceed the number of entries.
  static constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                     std::chrono::seconds(6)};
  while (true) {
    const int n = reconnectAttempts_;
    if (n > kMaxReconnects - 1) break;
    reconnectAttempts_ = n + 1;
    setStatus(VideoStreamStatus::reconnecting,
              "연결이 끊겨 다시 연결하는 중… (" + std::to_string(n + 1) + "/" + std::to_string(kMaxReconnects) + ")");
    auto delay = env_.scheduler->delay(kDelays[n]);
    co_await delay;
    if (!mounted()) co_return;
    auto pendingRenewal = renewSession();
    auto renewed = co_await pendingRenewal;
    if (!mounted()) co_return;
    if (renewed.ok()) {
      // Lets check() work again. The status stays at reconnecting until the watchdog sees the
      // first picture.
      reconnecting_ = false;
      co_return;
    }
    const auto& e = renewed.error();
    if (e.failure) {
      message = requestFailureMessage(*e.failure);
      // These two answers end the loop at once. Other failures use up the remaining attempts.
      if (*e.failure == engine::SessionConnectFailure::hostDenied ||
          *e.failure == engine::SessionConnectFailure::notRegistered)
        break;
    } else {
      console_log("Lumaphore reconnect failed: " + e.text);
      message = "연결에 실패했습니다: " + e.text;
    }
  }
  // Every failed attempt sets a message, so the default text appears only when no attempt was left
  // on entry and the state gave no text of its own.
  fail(message.value_or(kDefaultLostText));
  reconnecting_ = false;
}

// With a peer device it first requests a new grant, and otherwise restarts with the present
// parameters. Only a refused request can carry a failure code. A failed start has text alone,
// which reconnect() logs and retries.
toolkit::Task<Result<void, VideoBootstrap::RenewError>> VideoBootstrap::renewSession() {
  using R = Result<void, RenewError>;
  std::weak_ptr<bool> alive = alive_;
  if (params_.peerDeviceId) {
    const engine::RequestSessionConnectArgs args{.deviceId = *params_.peerDeviceId, .coordinatorUrl = coordinatorUrl_};
    auto pending = engine::api::requestSessionConnect(args);
    auto grant = co_await pending;
    if (auto a = alive.lock(); !a || !*a) co_return R();
    if (!grant.ok()) {
      co_return R(Err(RenewError{grant.error().connect_failure, engine::to_string(grant.error())}));
    }
    const auto& g = grant.value();
    // Replaced before the providers are set: their listeners lead to configure(), which does
    // nothing if the parameters it is given equal params_.
    params_ = SessionParams{g.media_addr, g.peer_device_id, g.session_key, g.signaling_mode};
    env_.providers->get(hostAddrProvider).set(g.control_addr);
    env_.providers->get(sessionConnectProvider).set(g);
  }
  auto pendingStart = startSession();
  auto started = co_await pendingStart;
  if (!started.ok()) co_return R(Err(RenewError{std::nullopt, started.error()}));
  co_return R();
}

void VideoBootstrap::configure(SessionParams params) {
  if (params == params_) return;
  params_ = std::move(params);
  std::weak_ptr<bool> alive = alive_;
  // startSession() reads params_ when the microtask runs, so it uses the newest parameters even if
  // they change again before then.
  env_.scheduler->microtask([this, alive] {
    if (auto a = alive.lock(); a && *a) (void)startSession();
  });
}

// Gives back the full number of attempts. The first one still waits its 1 s delay, and a call
// during a running reconnect is ignored.
void VideoBootstrap::retry() {
  if (reconnecting_) return;
  failed_ = false;
  reconnectAttempts_ = 0;
  (void)reconnect(std::nullopt);
}

void VideoBootstrap::fail(const std::string& message) {
  if (!*alive_) return;
  // Keeps check() idle until retry() or a new startSession() clears it.
  failed_ = true;
  (void)engine::api::stopVideoSession();
  setStatus(VideoStreamStatus::failed, message);
}

void VideoBootstrap::setStatus(VideoStreamStatus status, std::optional<std::string> message) {
  if (!*alive_) return;
  env_.providers->get(videoStreamStatusProvider).set(status);
  // An empty message clears the earlier text, and the screen then falls back to its own wording
  // for the status.
  env_.providers->get(videoStatusMessageProvider).set(std::move(message));
}

// All provider and session flags are written before the first wait, so the container is not used
// after it. A failure to stop the input session is only logged, and the video session is still
// stopped.
toolkit::Task<void> disconnectViewer(toolkit::ProviderContainer* providers) {
  providers->get(sessionConnectedProvider).set(false);
  providers->get(sessionConnectProvider).set(std::nullopt);
  desktopSessionActive().set(false);
  mobileSessionActive().set(false);
  auto pendingInput = engine::api::stopInputSession();
  auto input = co_await pendingInput;
  if (!input.ok()) console_log("Lumaphore: disconnect cleanup error: " + engine::to_string(input.error()));
  auto pendingVideo = engine::api::stopVideoSession();
  auto video = co_await pendingVideo;
  if (!video.ok()) console_log("Lumaphore: disconnect cleanup error: " + engine::to_string(video.error()));
}

}  // namespace lumaphore::app
