#pragma once

// The fake coordinator's accounts, tokens and routes. Not thread-safe: the
// server calls it under its own mutex.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "lumaphore/tools/fake_coordinator.hpp"

namespace lumaphore::tools {

struct FakeState {
  std::optional<int64_t> fixed_now;
  int64_t access_ttl = 3600;
  uint64_t counter = 0;

  std::map<std::string, std::string> access_tokens;   // token -> email
  std::map<std::string, std::string> refresh_tokens;  // token -> email

  int64_t now() const;
  static std::string jwt(int64_t exp, const std::string& subject, uint64_t nonce);
  std::pair<std::string, std::string> issue(const std::string& email);
  nlohmann::json token_reply(const std::string& email, std::optional<std::string> reply_email);
  // The account of a request's bearer token, if the token is known.
  std::optional<std::string> account_of(const FakeRequest& r) const;

  FakeReply handle(const FakeRequest& r);

  FakeReply login(const FakeRequest& r);
  FakeReply refresh(const FakeRequest& r);
};

}  // namespace lumaphore::tools
