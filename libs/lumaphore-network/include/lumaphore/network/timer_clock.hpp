#pragma once

// The time a worker reads and waits on. Workers run on the steady clock;
// tests hand them a ManualTimerClock and move its time on by hand, so what
// they check does not depend on how fast the machine runs.

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumaphore::network {

class TimerClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimerClock() = default;
  virtual Clock::time_point now() const = 0;
  // Completes once `now() >= at`. Cancellable like a timer's wait (for
  // instance by `||` with another operation).
  virtual boost::asio::awaitable<void> wait_until(Clock::time_point at) = 0;

  // The steady clock, shared.
  static std::shared_ptr<TimerClock> steady();
};

class ManualTimerClock final : public TimerClock {
 public:
  // Starts at the steady clock's present time and stands still.
  ManualTimerClock();
  Clock::time_point now() const override;
  boost::asio::awaitable<void> wait_until(Clock::time_point at) override;
  // Moves the time on and wakes every wait that fell due.
  void advance(Clock::duration d);
  // Waits not yet due.
  std::size_t waiting() const;

 private:
  struct Waiter {
    Clock::time_point at;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  Clock::time_point now_;
  std::list<Waiter> waiters_;
};

}  // namespace lumaphore::network
