#pragma once

// A recording ControlLink for tests: every event it is sent, in order;
// scripted answers and errors per event kind (an answer can be held until
// the test releases it); host clipboard texts and cursor events the test
// pushes; connects and disconnects held until the test releases them; a
// closed mode in which every send answers
// "connection closed before response" and nothing is recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/control_link.hpp"
#include "lumaphore/network/async/channel.hpp"

namespace lumaphore::engine::input::testing {

class FakeControlLink final : public ControlLink {
 public:
  // What a send of one event kind answers.
  struct Script {
    std::optional<std::string> error;     // fails with this text
    std::optional<ImeStateEvent> state;   // answers this state
    bool hold = false;                    // answers only at release_held()

    static Script fail(std::string text) {
      Script s;
      s.error = std::move(text);
      return s;
    }
    static Script answer(ImeStateEvent state) {
      Script s;
      s.state = state;
      return s;
    }
    static Script held(ImeStateEvent state) {
      Script s = answer(state);
      s.hold = true;
      return s;
    }
  };

  explicit FakeControlLink(bool connected = true) : connected_(connected) {}

  // ---- script ----
  // By the event's variant index (InputEvent::index()).
  void script(std::uint32_t kind, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[kind] = std::move(script);
  }
  template <class Variant>
  void script(Script s) {
    script(static_cast<std::uint32_t>(InputEvent{Variant{}}.index()), std::move(s));
  }
  void set_closed_mode(bool closed) {
    std::lock_guard lock(mutex_);
    closed_mode_ = closed;
  }
  void script_connect(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    connect_error_ = std::move(error);
  }
  // Connects and disconnects that answer only at release_held() (each is
  // counted when it starts).
  void hold_connects(bool hold) {
    std::lock_guard lock(mutex_);
    hold_connects_ = hold;
  }
  void hold_disconnects(bool hold) {
    std::lock_guard lock(mutex_);
    hold_disconnects_ = hold;
  }
  // Answers every held send, connect and disconnect (with its script's answer).
  void release_held() {
    std::vector<network::async::Sender<int>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& h : held) (void)h.send(1);
  }
  void push_clipboard(std::string text) { clipboard_.send(std::move(text)); }
  void push_host_event(HostEvent event) { host_events_.send(std::move(event)); }
  std::size_t clipboard_subscribers() const { return clipboard_.subscriber_count(); }
  std::size_t host_event_subscribers() const { return host_events_.subscriber_count(); }

  // ---- observations ----
  std::vector<InputEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Blocks until at least `n` events were recorded (false after `timeout`).
  bool wait_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Blocks until at least `n` connects started (false after `timeout`).
  bool wait_connects(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connects_ >= n; });
  }
  // Blocks until at least `n` disconnects started (false after `timeout`).
  bool wait_disconnects(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return disconnects_ >= n; });
  }
  int connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  int disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }

  // ---- ControlLink ----
  boost::asio::awaitable<SendAnswer> send(InputEvent event) override {
    Script s;
    std::optional<network::async::Receiver<int>> wait;
    {
      std::lock_guard lock(mutex_);
      if (closed_mode_) co_return Err{std::string(kClosedText)};
      if (auto it = scripts_.find(event.index()); it != scripts_.end()) s = it->second;
      events_.push_back(std::move(event));
      if (s.hold) wait.emplace(held_locked());
    }
    changed_.notify_all();
    if (wait) (void)co_await wait->recv();
    if (s.error) co_return Err{*s.error};
    co_return s.state;
  }
  boost::asio::awaitable<ConnectAnswer> connect() override {
    std::optional<network::async::Receiver<int>> wait;
    {
      std::lock_guard lock(mutex_);
      ++connects_;
      if (hold_connects_) wait.emplace(held_locked());
    }
    changed_.notify_all();
    if (wait) (void)co_await wait->recv();
    std::lock_guard lock(mutex_);
    if (connect_error_) co_return Err{*connect_error_};
    connected_ = true;
    co_return ConnectAnswer{};
  }
  boost::asio::awaitable<void> disconnect() override {
    std::optional<network::async::Receiver<int>> wait;
    {
      std::lock_guard lock(mutex_);
      ++disconnects_;
      if (hold_disconnects_) wait.emplace(held_locked());
    }
    changed_.notify_all();
    if (wait) (void)co_await wait->recv();
    std::lock_guard lock(mutex_);
    connected_ = false;
  }
  bool is_connected() const override {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  network::async::BroadcastReceiver<std::string> host_clipboard() override { return clipboard_.subscribe(); }
  network::async::BroadcastReceiver<HostEvent> host_cursor() override { return host_events_.subscribe(); }

 private:
  // A new held answer: the receiver to wait on (mutex_ held).
  network::async::Receiver<int> held_locked() {
    auto [tx, rx] = network::async::channel<int>(1);
    held_.push_back(std::move(tx));
    return std::move(rx);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::uint32_t, Script> scripts_;
  std::vector<InputEvent> events_;
  std::vector<network::async::Sender<int>> held_;
  std::optional<std::string> connect_error_;
  bool closed_mode_ = false;
  bool hold_connects_ = false;
  bool hold_disconnects_ = false;
  bool connected_;
  int connects_ = 0;
  int disconnects_ = 0;
  network::async::BroadcastSender<std::string> clipboard_{8};
  network::async::BroadcastSender<HostEvent> host_events_{16};
};

}  // namespace lumaphore::engine::input::testing
