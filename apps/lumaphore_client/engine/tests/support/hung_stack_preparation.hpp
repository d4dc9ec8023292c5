#pragma once

// The media stack's preparation hung in the background (a plug-in scan that
// never ends), and the gate it waits at, which a test's scripted connection
// set-up can wait at too, as the stack's own set-up waits for the running
// preparation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/media.hpp"

namespace lumaphore::engine::testing {

// Holds whatever waits on it until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Begins a preparation that waits at gate() until this goes; then it ends
// (within a generous bound) and the preparation's state is reset. Its
// times are taken on a clock that age() moves on.
class HungStackPreparation {
 public:
  HungStackPreparation() {
    ahead().store(0);
    media::detail::set_stack_preparation_clock(
        +[] { return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(ahead().load()); });
    media::detail::set_stack_preparer([gate = gate_]() -> Result<void, std::string> {
      gate->wait();
      return {};
    });
    media::enable_stack_preparation();
    began_ = media::begin_stack_preparation();
  }
  ~HungStackPreparation() {
    gate_->open();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (media::stack_preparations_running() != 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(media::stack_preparations_running(), 0) << "the preparation did not end once let go";
    media::detail::reset_stack_preparation();
  }
  HungStackPreparation(const HungStackPreparation&) = delete;
  HungStackPreparation& operator=(const HungStackPreparation&) = delete;

  bool began() const { return began_; }
  const std::shared_ptr<Gate>& gate() const { return gate_; }
  // Makes it look `more` older than it is, as if it had run that long.
  void age(std::chrono::steady_clock::duration more) { ahead() += more.count(); }

 private:
  // How far the preparation's clock runs ahead of the steady clock.
  static std::atomic<std::chrono::steady_clock::rep>& ahead() {
    static std::atomic<std::chrono::steady_clock::rep> value{0};
    return value;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool began_ = false;
};

}  // namespace lumaphore::engine::testing
