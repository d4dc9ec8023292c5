#pragma once

// The viewer's session layer: the session parameters from the grant, the
// video bootstrap (input session, texture, video session), the stream
// watchdog over the engine's frame counters, reconnects with grant
// renewal, give-up texts, and the disconnect.

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumaphore/app/core/providers/video_providers.hpp"
#include "lumaphore/app/engine/types.hpp"
#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/lifecycle.hpp"
#include "lumaphore/toolkit/providers.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

namespace lumaphore::toolkit {
class TextureRegistry;
class WindowManager;
}  // namespace lumaphore::toolkit

namespace lumaphore::app {

// What the viewer's pieces need of the application.
struct ViewerEnv {
  toolkit::Scheduler* scheduler = nullptr;
  toolkit::ProviderContainer* providers = nullptr;
  toolkit::Messenger* messenger = nullptr;
  toolkit::TextureRegistry* textures = nullptr;
  toolkit::WindowManager* window = nullptr;
  toolkit::AppLifecycle* lifecycle = nullptr;
  // Makes the settings page the toolbar opens (null: no page).
  std::function<QWidget*()> settingsPage;
};

struct SessionParams {
  std::optional<std::string> mediaAddr;
  std::optional<std::string> peerDeviceId;
  std::optional<std::string> sessionKey;
  engine::SignalingModeDto signalingMode = engine::SignalingModeDto::lanDirect;
  bool operator==(const SessionParams&) const = default;
};

// The parameters of the current grant (or of the host address without one).
SessionParams viewerSessionParams(toolkit::ProviderContainer& providers);

enum class WatchdogAction { none, streaming, recover, reconnect };

class StreamWatchdog {
 public:
  struct Limits {
    toolkit::Duration firstFrameTimeout = std::chrono::seconds(20);
    toolkit::Duration stallTimeout = std::chrono::seconds(2);
    toolkit::Duration recoverCooldown = std::chrono::seconds(3);
    int maxRecovers = 3;
  };
  StreamWatchdog() = default;
  explicit StreamWatchdog(Limits limits) : limits_(limits) {}

  void reset(toolkit::TimePoint now, std::int64_t published, std::int64_t received);
  WatchdogAction tick(toolkit::TimePoint now, std::int64_t published, std::int64_t received);

  int recoverCount() const { return recoverCount_; }
  bool sawFirstFrame() const { return sawFirstFrame_; }

 private:
  Limits limits_;
  toolkit::TimePoint startedAt_{};
  std::int64_t lastPublished_ = 0;
  std::int64_t lastReceived_ = 0;
  std::optional<toolkit::TimePoint> lastPublishedAt_;
  std::optional<toolkit::TimePoint> lastReceivedAt_;
  // The first frame received since the reset: before the first picture, a
  // stall is measured from there, not from the start of the session (the
  // connection itself may take longer than the stall limit).
  std::optional<toolkit::TimePoint> firstReceivedAt_;
  std::optional<toolkit::TimePoint> lastRecoverAt_;
  int recoverCount_ = 0;
  bool sawFirstFrame_ = false;
};

// An engine frame counter as a signed value (clamped at the largest one).
std::int64_t frameCounter(std::uint64_t value);

// The shell's video texture channel.
class VideoTexturePlatform {
 public:
  static constexpr const char* kChannel = "lumaphore/video_texture";
  explicit VideoTexturePlatform(toolkit::Messenger* messenger);
  toolkit::Task<Result<std::int64_t, std::string>> createTexture();
  void disposeTexture();

 private:
  std::unique_ptr<toolkit::MethodChannel> channel_;
};

// The text shown for a connect failure during renewal.
std::string requestFailureMessage(engine::SessionConnectFailure failure);

class VideoBootstrap : public QWidget {
 public:
  static constexpr toolkit::Duration kHealthPeriod = std::chrono::milliseconds(500);
  static constexpr int kMaxReconnects = 3;

  VideoBootstrap(ViewerEnv env, SessionParams params, std::string coordinatorUrl, QWidget* child,
                 QWidget* parent = nullptr);
  ~VideoBootstrap() override;

  // The shell rebuilt the bootstrap with these parameters.
  void configure(SessionParams params);
  // The status box's retry button.
  void retry();

  const SessionParams& params() const { return params_; }
  bool reconnecting() const { return reconnecting_; }
  bool failed() const { return failed_; }
  int reconnectAttempts() const { return reconnectAttempts_; }

 private:
  toolkit::Task<void> startVideo();
  toolkit::Task<Result<void, std::string>> startSession();
  void check();
  toolkit::Task<void> reconnect(std::optional<engine::VideoSessionState> state);
  struct RenewError {
    std::optional<engine::SessionConnectFailure> failure;
    std::string text;
  };
  toolkit::Task<Result<void, RenewError>> renewSession();
  void fail(const std::string& message);
  void setStatus(VideoStreamStatus status, std::optional<std::string> message);

  ViewerEnv env_;
  SessionParams params_;
  std::string coordinatorUrl_;
  VideoTexturePlatform texture_;
  StreamWatchdog watchdog_;
  toolkit::Timer healthTimer_;
  bool reconnecting_ = false;
  bool failed_ = false;
  int reconnectAttempts_ = 0;
  RetryAction retryAction_;
  toolkit::Subscription lifecycle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The shell's disconnect: leaves the viewer, then stops both sessions.
toolkit::Task<void> disconnectViewer(toolkit::ProviderContainer* providers);

}  // namespace lumaphore::app
