#include "lumaphore/network/timer_clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "no_throw.hpp"

namespace lumaphore::network {

namespace asio = boost::asio;

namespace {

class SteadyTimerClock final : public TimerClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  asio::awaitable<void> wait_until(Clock::time_point at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(kNoThrow);
  }
};

}  // namespace

std::shared_ptr<TimerClock> TimerClock::steady() {
  static const auto clock = std::make_shared<SteadyTimerClock>();
  return clock;
}

ManualTimerClock::ManualTimerClock() : now_(Clock::now()) {}

TimerClock::Clock::time_point ManualTimerClock::now() const {
  std::lock_guard g(mutex_);
  return now_;
}

asio::awaitable<void> ManualTimerClock::wait_until(Clock::time_point at) {
  // A timer that never expires by itself: advance() wakes it once due.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
  {
    std::lock_guard g(mutex_);
    if (now_ >= at) co_return;
    waiters_.push_back(Waiter{at, timer});
  }
  // A wait cancelled from outside leaves no entry behind.
  struct Unregister {
    ManualTimerClock& clock;
    const asio::steady_timer* timer;
    ~Unregister() {
      std::lock_guard g(clock.mutex_);
      clock.waiters_.remove_if([&](const Waiter& w) { return w.timer.get() == timer; });
    }
  } unregister{*this, timer.get()};
  co_await timer->async_wait(kNoThrow);
}

void ManualTimerClock::advance(Clock::duration d) {
  std::list<Waiter> due;
  {
    std::lock_guard g(mutex_);
    now_ += d;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (it->at <= now_) due.splice(due.end(), waiters_, it);
      it = next;
    }
  }
  // On the timer's own executor: a timer is not safe to touch from two
  // threads. An expiry in the past also wakes a wait begun after it.
  for (auto& w : due)
    asio::post(w.timer->get_executor(), [timer = w.timer] { timer->expires_at(Clock::time_point::min()); });
}

std::size_t ManualTimerClock::waiting() const {
  std::lock_guard g(mutex_);
  return waiters_.size();
}

}  // namespace lumaphore::network
