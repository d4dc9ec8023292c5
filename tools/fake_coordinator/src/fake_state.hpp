/*
 * Keeps in memory what the fake coordinator knows and declares the handlers that turn a
 * FakeRequest into a FakeReply. The account's email ties the parts together: both token maps lead
 * to it, and devices and sessions carry it. Only the counter, the two token maps and the devices
 * pass through saved() and restore(). Sessions, web codes, pairings and the scripted settings are
 * neither written nor reset there.
 */
#pragma once

// The fake coordinator's accounts, tokens and routes. Not thread-safe: the
// server calls it under its own mutex.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "lumaphore/base/result.hpp"
#include "lumaphore/tools/fake_coordinator.hpp"

namespace lumaphore::tools {

struct FakeState {
  // While set, account_for() returns this for every email, so different sign-ins share one
  // account.
  std::optional<std::string> single_account;
  std::optional<std::chrono::milliseconds> pairing_approves_after;
  // The account a sign-in as `email` gets.
  std::string account_for(const std::string& email) const { return single_account.value_or(email); }

  std::optional<int64_t> fixed_now;
  int64_t access_ttl = 3600;
  // Saved with the tokens, so after a restore it goes on from its old value instead of 0.
  uint64_t counter = 0;

  std::map<std::string, std::string> access_tokens;   // token -> email
  std::map<std::string, std::string> refresh_tokens;  // token -> email

  int64_t now() const;
  static std::string jwt(int64_t exp, const std::string& subject, uint64_t nonce);
  std::pair<std::string, std::string> issue(const std::string& email);
  nlohmann::json token_reply(const std::string& email, std::optional<std::string> reply_email);
  // The account of a request's bearer token, if the token is known.
  std::optional<std::string> account_of(const FakeRequest& r) const;

  struct Device {
    std::string email;
    // restore() takes a record only if the id parses as a UUID and public_key is padded base64 of
    // 32 bytes; further fields are dropped.
    nlohmann::json record;  // id, display_name, platform, public_key, role, last_seen_at, online
  };
  std::vector<Device> devices;
  struct Session {
    std::string email;
    std::string to_device_id;
    size_t polls = 0;
    std::optional<nlohmann::json> grant;
  };
  std::map<std::string, Session> sessions;
  FakeCoordinator::SessionPlan session_plan;
  FakeCoordinator::SessionGrants session_grants;
  std::optional<nlohmann::json> turn;

  struct WebCode {
    std::string challenge;
    std::string provider;
    std::string email;
  };
  std::map<std::string, WebCode> web_codes;
  struct Pairing {
    std::string code;
    std::string device_name;
    std::optional<std::string> approved_by;
    bool expired = false;
    // Set when the Pairing is constructed, on the steady clock, so neither wall-clock changes nor
    // `fixed_now` move it.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };
  std::map<std::string, Pairing> pairings;
  std::map<std::string, int> failed_approvals;  // per account
  std::vector<std::string> deleted;

  // What a coordinator keeps across restarts (FakeCoordinator::saved_state).
  nlohmann::json saved() const;
  // Replaces, never merges. Everything is checked before the first member is assigned, so an error
  // leaves the state as it was.
  Result<void, std::string> restore(const nlohmann::json& saved);

  FakeReply handle(const FakeRequest& r);
  std::string browse(const std::string& start_url, const std::string& email);
  FakeReply web_exchange(const FakeRequest& r, const std::string& provider);
  FakeReply pair_start(const FakeRequest& r);
  FakeReply pair_poll(const FakeRequest& r);
  FakeReply pair_approve(const FakeRequest& r, const std::string& email);
  FakeReply register_device(const FakeRequest& r, const std::string& email);
  FakeReply list_devices(const std::string& email);
  FakeReply delete_device(const FakeRequest& r, const std::string& email);
  FakeReply create_session(const FakeRequest& r, const std::string& email);
  FakeReply poll_session(const FakeRequest& r, const std::string& email);

  FakeReply login(const FakeRequest& r);
  FakeReply refresh(const FakeRequest& r);
};

}  // namespace lumaphore::tools
