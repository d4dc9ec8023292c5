#pragma once

// The control session the media session builds on the host's "ctrl" data
// channel, as far as the media session needs it: the handle it hands to the
// engine and the "ptr" channel it attaches.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::network {

// How long a request on the data-channel control session waits for its answer.
inline constexpr std::chrono::seconds kDataChannelControlTimeout{5};

class MediaControlSession {
 public:
  virtual ~MediaControlSession() = default;
  // The unordered channel for pointer moves and positions.
  virtual void use_pointer_channel(std::shared_ptr<webrtc::DataChannel> pointer) = 0;
};

using ControlSessionHandle = std::shared_ptr<MediaControlSession>;

// Builds the control session on an opened "ctrl" channel.
using ControlSessionFactory = std::function<ControlSessionHandle(std::shared_ptr<webrtc::DataChannel> ctrl,
                                                                 std::chrono::milliseconds timeout)>;

// The plain session: keeps both channels for whoever adopts it.
class ChannelControlSession final : public MediaControlSession {
 public:
  explicit ChannelControlSession(std::shared_ptr<webrtc::DataChannel> ctrl) : ctrl_(std::move(ctrl)) {}
  void use_pointer_channel(std::shared_ptr<webrtc::DataChannel> pointer) override {
    std::lock_guard lock(mutex_);
    pointer_ = std::move(pointer);
  }
  const std::shared_ptr<webrtc::DataChannel>& control_channel() const noexcept { return ctrl_; }
  std::shared_ptr<webrtc::DataChannel> pointer_channel() const {
    std::lock_guard lock(mutex_);
    return pointer_;
  }

 private:
  std::shared_ptr<webrtc::DataChannel> ctrl_;
  mutable std::mutex mutex_;
  std::shared_ptr<webrtc::DataChannel> pointer_;
};

ControlSessionFactory default_control_session_factory();

}  // namespace lumaphore::network
