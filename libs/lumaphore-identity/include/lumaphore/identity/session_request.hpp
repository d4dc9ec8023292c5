#pragma once

// Connect requests: asking the coordinator for a session with a host device
// and waiting for the host's answer. The operations are AuthSession's
// (auth.hpp); the mapping to the engine's records is here.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/identity/error.hpp"
#include "lumaphore/identity/json_record.hpp"
#include "lumaphore/identity/uuid.hpp"

namespace lumaphore::identity {

inline constexpr std::chrono::milliseconds kSessionPollInterval{500};
inline constexpr std::chrono::seconds kSessionConnectTimeout{60};

enum class SessionStatus : uint8_t { Pending, Approved, Denied, Expired };
enum class SignalingMode : uint8_t { LanDirect = 0, Cloud = 1 };

struct CreateSessionResponse {
  Uuid request_id;
  SessionStatus status = SessionStatus::Pending;
};

struct SessionPollResponse {
  Uuid to_device_id;
  SessionStatus status = SessionStatus::Pending;
  std::optional<std::string> control_addr;
  std::optional<std::string> media_addr;
  std::optional<std::string> session_key;
};

// The host's grant. `session_key` is a secret: never log it.
struct SessionConnectInfo {
  std::string control_addr;
  std::optional<std::string> media_addr;
  std::optional<std::string> session_key;
  Uuid peer_device_id;
  SignalingMode signaling_mode = SignalingMode::Cloud;
  bool operator==(const SessionConnectInfo&) const = default;
};

Result<CreateSessionResponse, JsonError> decode_create_session(const nlohmann::json& value);
Result<SessionPollResponse, JsonError> decode_session_poll(const nlohmann::json& value);

// True when `text` is a JSON object whose "type" is the string "ack".
bool is_presence_ack(std::string_view text);
// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string urlencoding_encode(std::string_view text);

// --- Records of the engine's boundary ------------------------------------------------

enum class SessionConnectFailure : uint8_t {
  HostDenied = 0,
  HostTimeout = 1,
  HostExpired = 2,
  NotRegistered = 3,
  Other = 4,
};

struct ConnectDto {
  std::string control_addr;
  std::optional<std::string> media_addr;
  SignalingMode signaling_mode = SignalingMode::Cloud;
  std::string peer_device_id;
  std::optional<std::string> session_key;
  bool operator==(const ConnectDto&) const = default;
};

ConnectDto map_connect(const SessionConnectInfo& info);
// Classifies a connect failure by its message; anything unclassified is
// logged as a warning ("session connect error: ...") and gives Other.
SessionConnectFailure map_session_error(const IdentityError& error);

}  // namespace lumaphore::identity
