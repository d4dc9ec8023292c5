#pragma once

// Relay (TURN) credentials issued by the coordinator. They are secrets: never
// log them. The operation is AuthSession::turn_credentials (auth.hpp).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/identity/json_record.hpp"

namespace lumaphore::identity {

// More TURN URLs than this in one reply are not decoded.
inline constexpr size_t kMaxTurnUrls = 64;

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  uint64_t ttl_secs = 0;
  std::optional<uint32_t> max_bitrate_kbps;
  bool operator==(const TurnCredentials&) const = default;
};

Result<TurnCredentials, JsonError> decode_turn_credentials(const nlohmann::json& value);

}  // namespace lumaphore::identity
