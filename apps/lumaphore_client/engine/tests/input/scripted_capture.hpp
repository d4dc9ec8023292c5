#pragma once

// A scripted CaptureSystem for tests: the test pushes captured events,
// decides whether the tap counts as installed, which modifiers are held
// (released on the channel when forwarding turns off, as the real capture
// does) and can take the channel's sending end away. It records forwarding
// calls and how many captures were opened and released.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "input/capture_bridge.hpp"
#include "lumaphore/input/channel.hpp"

namespace lumaphore::engine::input::testing {

class ScriptedCaptureSystem final : public CaptureSystem {
 public:
  class Capture final : public KeyCapture {
   public:
    Capture(ScriptedCaptureSystem& owner, lumaphore::input::Receiver<protocol::InputEvent> rx, bool installed)
        : owner_(owner), rx_(std::move(rx)), installed_(installed) {}
    ~Capture() override { owner_.released_.fetch_add(1); }
    lumaphore::input::Received<protocol::InputEvent> recv_timeout(std::chrono::milliseconds timeout) override {
      return rx_.recv_timeout(timeout);
    }
    bool installed() const override { return installed_; }

   private:
    ScriptedCaptureSystem& owner_;
    lumaphore::input::Receiver<protocol::InputEvent> rx_;
    bool installed_;
  };

  std::string_view tap_name() const override { return "scripted tap"; }
  std::unique_ptr<KeyCapture> open(bool caps_lock_toggle) override {
    auto [tx, rx] = lumaphore::input::make_channel<protocol::InputEvent>();
    std::lock_guard lock(mutex_);
    sender_ = std::move(tx);
    caps_lock_toggle_ = caps_lock_toggle;
    opened_.fetch_add(1);
    return std::make_unique<Capture>(*this, std::move(rx), install_);
  }
  bool installed() const override {
    std::lock_guard lock(mutex_);
    return install_ && opened_.load() > released_.load();
  }
  bool set_forwarding(bool on) override {
    std::lock_guard lock(mutex_);
    forwarding_calls_.push_back(on);
    const bool old = forwarding_;
    forwarding_ = on;
    if (old && !on) {
      for (auto scan : held_) (void)sender_.send(key_up(scan));
      held_.clear();
    }
    return old;
  }
  bool settled() const override {
    settled_asked_.fetch_add(1);
    std::lock_guard lock(mutex_);
    return !forwarding_ && !taking_;
  }

  // ---- script ----
  // Whether the tap still holds the keyboard with keys to report (the
  // capture has not settled while it does).
  void set_taking(bool taking) {
    std::lock_guard lock(mutex_);
    taking_ = taking;
  }
  void set_install(bool install) {
    std::lock_guard lock(mutex_);
    install_ = install;
  }
  // A key reported to the host as held (released when forwarding turns off).
  void hold_modifier(std::uint16_t scan) {
    std::lock_guard lock(mutex_);
    held_.push_back(scan);
  }
  bool push(protocol::InputEvent event) {
    std::lock_guard lock(mutex_);
    return sender_.send(std::move(event));
  }
  // The capture's channel loses its sending end.
  void lose_channel() {
    std::lock_guard lock(mutex_);
    sender_ = lumaphore::input::Sender<protocol::InputEvent>();
  }

  static protocol::InputEvent key(std::uint16_t scan, protocol::KeyDirection direction) {
    return protocol::InputEvent{protocol::ScanCodeEvent{scan, direction, 0, 1}};
  }
  static protocol::InputEvent key_up(std::uint16_t scan) { return key(scan, protocol::KeyDirection::Up); }

  // ---- observations ----
  int opened() const { return opened_.load(); }
  int settled_asked() const { return settled_asked_.load(); }
  int released() const { return released_.load(); }
  bool caps_lock_toggle() const {
    std::lock_guard lock(mutex_);
    return caps_lock_toggle_;
  }
  bool forwarding() const {
    std::lock_guard lock(mutex_);
    return forwarding_;
  }
  std::vector<bool> forwarding_calls() const {
    std::lock_guard lock(mutex_);
    return forwarding_calls_;
  }

 private:
  mutable std::mutex mutex_;
  lumaphore::input::Sender<protocol::InputEvent> sender_;
  std::vector<std::uint16_t> held_;
  std::vector<bool> forwarding_calls_;
  bool forwarding_ = false;
  bool taking_ = false;
  bool install_ = true;
  bool caps_lock_toggle_ = false;
  std::atomic<int> opened_{0};
  std::atomic<int> released_{0};
  mutable std::atomic<int> settled_asked_{0};
};

}  // namespace lumaphore::engine::input::testing
