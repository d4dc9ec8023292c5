#pragma once

// Bookkeeping of the relay requests sent to the coordinator: which wait for
// their reply (replies come in order and carry no id), which bounced because
// the peer was not connected yet and wait to be resent, and what a
// reconnect must resend. A plain data structure: the caller passes the
// current instant and schedules the wake-up that `retry_at` asks for.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace lumaphore::network {

class RelayQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // A bounced request is parked while fewer whole seconds than this have
  // passed since its first submission, and given up from then on.
  static constexpr std::chrono::seconds kOfflineGrace{30};
  static constexpr std::chrono::milliseconds kFirstRetryDelay{500};
  static constexpr std::chrono::milliseconds kRecheckDelay{100};

  // The text when it is to be sent now; none when it was parked.
  std::optional<std::string> submit(std::string text, Instant now);
  void on_relayed();
  // A text for the log when a request was given up.
  std::optional<std::string> on_error(std::string_view message, Instant now);
  std::vector<std::string> due(Instant now);
  void on_reconnect(Instant now);

  std::optional<Instant> retry_at() const noexcept { return retry_at_; }
  std::size_t bounced() const noexcept { return bounced_; }
  std::vector<std::string> in_flight() const;
  std::vector<std::string> parked() const;

 private:
  struct Entry {
    std::string text;
    Instant first_submit;
  };
  std::deque<Entry> in_flight_;
  std::deque<Entry> parked_;
  std::optional<Instant> retry_at_;
  std::size_t bounced_ = 0;
};

}  // namespace lumaphore::network
