#pragma once

// This computer as a device of the account: its records and stored values.
// The operations are AuthSession's (auth.hpp).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/identity/json_record.hpp"
#include "lumaphore/identity/uuid.hpp"

namespace lumaphore::identity {

enum class Platform : uint8_t { Macos, Windows, Linux, Ios, Android };
std::string_view platform_name(Platform platform);

// What this viewer registers as. The coordinator knows viewers by the
// platform they were designed for, so the name stays the same on every
// system the viewer runs on.
inline constexpr Platform kViewerPlatform = Platform::Macos;
inline constexpr std::string_view kViewerRole = "viewer";

// Stored under "device_key_version" once a key of the current form is stored.
inline constexpr std::string_view kDeviceKeyVersion = "ed25519-v1";

// A device list longer than this is not decoded.
inline constexpr size_t kMaxDevices = 10'000;

struct DeviceInfo {
  Uuid id;
  std::string display_name;
  std::string platform;
  std::string public_key;
  std::string role;
  std::optional<UtcInstant> last_seen_at;
  bool online = false;
  bool operator==(const DeviceInfo&) const = default;
};

// One device record (object, or array of the seven fields in order).
Result<DeviceInfo, JsonError> decode_device_info(const nlohmann::json& value);
// A JSON array of device records.
Result<std::vector<DeviceInfo>, JsonError> decode_device_list(const nlohmann::json& value);

// The text a host signs when it answers a connect request: six lines joined by
// "\n" (no final line feed): kSessionRespondLabel, the request id, "true" or
// "false", then the three texts (an absent one as an empty line).
inline constexpr std::string_view kSessionRespondLabel = "lumaphore-session-respond-v1";
std::string session_respond_message(const Uuid& request_id, bool approved,
                                    const std::optional<std::string>& first,
                                    const std::optional<std::string>& second,
                                    const std::optional<std::string>& third);

// The device list record as the user interface shows it.
struct DeviceDto {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string role;
  bool online = false;
  bool operator==(const DeviceDto&) const = default;
};
DeviceDto map_device(const DeviceInfo& device);

}  // namespace lumaphore::identity
