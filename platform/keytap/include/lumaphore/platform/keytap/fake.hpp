#pragma once

// Scriptable keytap backend for tests: events pushed from the test thread are
// delivered to the callback on the tap's own thread, and every verdict is
// recorded. Creation and attachment can be made to fail, and the tap can be
// switched off as the system would.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lumaphore/platform/keytap/keytap.hpp"

namespace lumaphore::platform::keytap {

struct FakeRecord {
  KeyEvent event;      // as delivered
  Verdict verdict;     // the callback's answer
  KeyEvent after;      // the event as the callback left it
  bool operator==(const FakeRecord&) const = default;
};

class FakeBackend final : public Backend {
 public:
  FakeBackend() = default;
  ~FakeBackend() override;
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string_view name() const override { return "fake key tap"; }
  std::string_view create_failure_hint() const override { return "the fake refuses the tap"; }
  std::unique_ptr<Tap> create(std::uint64_t event_mask, Callback callback) override;

  // Script.
  void refuse_create(bool refuse);
  void fail_attach(bool fail);
  void push(const KeyEvent& event);
  void push(const std::vector<KeyEvent>& events);
  // Delivers a "disabled by timeout" notice and ends the tap's next slice with Disabled.
  void disable();

  // Blocks until a tap is enabled and running slices (false after `timeout`).
  bool wait_running(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Blocks until every pushed event has been delivered (false after `timeout`).
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Observations.
  std::vector<FakeRecord> take_records();
  std::vector<bool> forwarding_calls() const;
  int created() const;
  int destroyed() const;
  std::uint64_t last_mask() const;
  bool running() const;

 private:
  class FakeTap;
  friend class FakeTap;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool refuse_ = false;
  bool fail_attach_ = false;
  bool disable_ = false;
  bool woken_ = false;
  bool running_ = false;
  bool delivering_ = false;
  int created_ = 0;
  int destroyed_ = 0;
  std::uint64_t mask_ = 0;
  std::vector<KeyEvent> queue_;
  std::vector<FakeRecord> records_;
  std::vector<bool> forwarding_;
};

}  // namespace lumaphore::platform::keytap
