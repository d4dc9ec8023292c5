/*
 * Tracks texts sent through a relay whose replies carry no id, so each reply is matched to the
 * oldest entry in flight. An offline error moves that entry to the parked list, and new
 * submissions wait behind it until due() releases the whole list.
 */
#include "lumaphore/network/relay_queue.hpp"

#include <fmt/format.h>

#include "lumaphore/network/cloud_messages.hpp"

namespace lumaphore::network {

std::optional<std::string> RelayQueue::submit(std::string text, Instant now) {
  if (!parked_.empty()) {
    parked_.push_back({std::move(text), now});
    return std::nullopt;
  }
  // A copy stays here because a later offline error may require sending the text again.
  in_flight_.push_back({text, now});
  return text;
}

void RelayQueue::on_relayed() {
  if (!in_flight_.empty()) in_flight_.pop_front();
}

std::optional<std::string> RelayQueue::on_error(std::string_view message, Instant now) {
  if (in_flight_.empty()) return std::nullopt;
  Entry entry = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (message != kTargetDeviceOffline) return fmt::format("{}: {}", message, entry.text);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - entry.first_submit);
  if (waited < kOfflineGrace) {
    // Bounced entries go ahead of texts that were parked without being sent. With A and B in
    // flight, A bounces, C is submitted, then B bounces: inserting at index 1 gives A, B, C.
    parked_.insert(parked_.begin() + static_cast<std::ptrdiff_t>(bounced_), std::move(entry));
    ++bounced_;
    if (!retry_at_) retry_at_ = now + kFirstRetryDelay;
    return std::nullopt;
  }
  return fmt::format("peer still offline after {}s", kOfflineGrace.count());
}

std::vector<std::string> RelayQueue::due(Instant now) {
  if (!retry_at_ || now < *retry_at_) return {};
  // Wait for outstanding replies, since the assignment below replaces in_flight_ and would drop
  // their entries.
  if (!in_flight_.empty()) {
    retry_at_ = now + kRecheckDelay;
    return {};
  }
  retry_at_.reset();
  bounced_ = 0;
  std::vector<std::string> out;
  out.reserve(parked_.size());
  for (auto& e : parked_) out.push_back(e.text);
  in_flight_ = std::move(parked_);
  parked_.clear();
  return out;
}

void RelayQueue::on_reconnect(Instant now) {
  for (auto& e : parked_) in_flight_.push_back(std::move(e));
  parked_ = std::move(in_flight_);
  in_flight_.clear();
  bounced_ = 0;
  // Due immediately: with in_flight_ now empty, the next due(now) hands out everything.
  retry_at_ = parked_.empty() ? std::nullopt : std::optional<Instant>(now);
}

std::vector<std::string> RelayQueue::in_flight() const {
  std::vector<std::string> out;
  for (const auto& e : in_flight_) out.push_back(e.text);
  return out;
}

std::vector<std::string> RelayQueue::parked() const {
  std::vector<std::string> out;
  for (const auto& e : parked_) out.push_back(e.text);
  return out;
}

}  // namespace lumaphore::network
