/*
 * Supplies the time that waits and timeouts in this library run on, either real or moved by hand.
 * Callers ask input_clock() for the current clock, which is the shared steady one unless
 * set_input_clock has installed another. Waiters block on wait_cv_ under wait_mu_, and the code
 * that wakes them passes through that mutex before notifying.
 */
#include "lumaphore/input/clock.hpp"

#include <thread>

namespace lumaphore::input {
namespace {

SteadyClock& steady() {
  static SteadyClock* clock = new SteadyClock;  // never destroyed: used from any thread until exit
  return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

// The empty critical section lets a waiter that tested its condition under wait_mu_ reach the wait
// before the notify, so the wakeup is not lost.
void Clock::notify_waiters() {
  { std::lock_guard lock(wait_mu_); }
  wait_cv_.notify_all();
}

void SteadyClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

bool SteadyClock::wait_step(TimePoint deadline, std::unique_lock<std::mutex>& lock) {
  return wait_cv_.wait_until(lock, deadline) == std::cv_status::timeout;
}

ManualClock::ManualClock() : now_ns_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

Clock::TimePoint ManualClock::now() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Duration(now_ns_.load())));
}

void ManualClock::sleep_for(Duration d) {
  {
    std::lock_guard lock(sleeps_mu_);
    sleeps_.push_back(d);
  }
  advance(d);
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(wait_mu_);
    now_ns_.fetch_add(d.count());
  }
  wait_cv_.notify_all();
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(sleeps_mu_);
  return sleeps_;
}

void ManualClock::clear_sleeps() {
  std::lock_guard lock(sleeps_mu_);
  sleeps_.clear();
}

// The deadline is ignored because real time doesn't move this clock; the caller must test now()
// again after each wakeup.
bool ManualClock::wait_step(TimePoint, std::unique_lock<std::mutex>& lock) {
  wait_cv_.wait(lock);
  return false;
}

Clock& input_clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : steady();
}

// Not owned: the clock must outlive its users, and null brings the steady clock back.
void set_input_clock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

std::uint64_t timestamp_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // Whole seconds and the rest are converted apart: 1.234567890 s gives 1,000,000 + 234,567 =
  // 1,234,567, with the last 890 ns cut off.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000u +
         static_cast<std::uint64_t>(nanos.count()) / 1000u;
}

}  // namespace lumaphore::input
