/*
 * Registers the local machine with the account service, and decodes, lists and revokes device
 * records. Registration rests on three stored values: a private key, the version of that key and
 * the device id the service returned. It reuses a key of the current version, otherwise revokes
 * the old device and makes a fresh key, then posts to the service unless the stored id is still
 * listed. Replies pass through the decoders, whose JSON errors the session methods turn into
 * identity errors.
 */
#include "lumaphore/identity/device.hpp"
#include "lumaphore/base/text.hpp"

#include <fmt/format.h>

#include <mutex>

#include "auth_shared.hpp"
#include "lumaphore/identity/auth.hpp"
#include "log.hpp"
#include "text.hpp"

namespace lumaphore::identity {

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::Macos: return "macos";
    case Platform::Windows: return "windows";
    case Platform::Linux: return "linux";
    case Platform::Ios: return "ios";
    case Platform::Android: return "android";
  }
  // Reached when the value is none of those listed above, such as a cast integer.
  return "macos";
}

Result<DeviceInfo, JsonError> decode_device_info(const nlohmann::json& value) {
  // The order of the names matters: in the array form, elements are matched to them by position,
  // so id is element 0 and online is element 6.
  LUMAPHORE_TRY(Record r, Record::read(value, {"id", "display_name", "platform", "public_key", "role",
                                               "last_seen_at", "online"},
                                       /*allow_array=*/true));
  DeviceInfo device;
  LUMAPHORE_TRY(std::string id, r.string("id"));
  auto uuid = Uuid::parse(id);
  if (!uuid.ok()) return Err{JsonError{"field `id` is not a UUID: " + uuid.error()}};
  device.id = uuid.value();
  LUMAPHORE_TRY(device.display_name, r.string("display_name"));
  // Kept as the text received and not matched to Platform, so a name that platform_name does not
  // produce still decodes.
  LUMAPHORE_TRY(device.platform, r.string("platform"));
  LUMAPHORE_TRY(device.public_key, r.string("public_key"));
  LUMAPHORE_TRY(device.role, r.string("role"));
  // A missing or null time leaves last_seen_at unset, but a text that is present must parse or the
  // whole record is refused.
  LUMAPHORE_TRY(std::optional<std::string> seen, r.optional_string("last_seen_at"));
  if (seen) {
    auto instant = parse_rfc3339(*seen);
    if (!instant.ok()) return Err{JsonError{"field `last_seen_at`: " + instant.error()}};
    device.last_seen_at = instant.value();
  }
  LUMAPHORE_TRY(device.online, r.boolean("online"));
  return device;
}

Result<std::vector<DeviceInfo>, JsonError> decode_device_list(const nlohmann::json& value) {
  if (!value.is_array()) return Err{JsonError{"expected a JSON array of devices"}};
  if (value.size() > kMaxDevices) return Err{JsonError{"too many devices"}};
  std::vector<DeviceInfo> devices;
  devices.reserve(value.size());
  for (const auto& element : value) {
    LUMAPHORE_TRY(DeviceInfo device, decode_device_info(element));
    devices.push_back(std::move(device));
  }
  return devices;
}

// Joins six lines with newlines. An absent value leaves its line empty instead of dropping it, so
// later values keep their place: with approved true and only second set to x, the lines after the
// id are true, empty, x, empty.
std::string session_respond_message(const Uuid& request_id, bool approved,
                                    const std::optional<std::string>& first,
                                    const std::optional<std::string>& second,
                                    const std::optional<std::string>& third) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", kSessionRespondLabel, request_id.to_string(),
                     approved ? "true" : "false", first.value_or(""), second.value_or(""),
                     third.value_or(""));
}

// Leaves out the public key and the last-seen time. The initializer is positional, so its order
// must match the fields of DeviceDto.
DeviceDto map_device(const DeviceInfo& device) {
  return DeviceDto{device.id.to_string(), device.display_name, device.platform, device.role, device.online};
}

// --- AuthSession: devices -----------------------------------------------------

Result<std::optional<Uuid>, IdentityError> AuthSession::local_device_id() const {
  LUMAPHORE_TRY(std::optional<std::string> stored, storage_->get(keys::kDeviceId));
  if (!stored) return std::optional<Uuid>{};
  auto uuid = Uuid::parse(*stored);
  if (!uuid.ok()) return Err{IdentityError::invalid_response(uuid.error())};
  return std::optional<Uuid>(uuid.value());
}

Result<DeviceKeypair, IdentityError> AuthSession::device_keypair() const {
  LUMAPHORE_TRY(std::optional<std::string> version, storage_->get(keys::kDeviceKeyVersion));
  // An empty optional also compares unequal, so a key stored without a version is refused until
  // register_this_device replaces it.
  if (version != kDeviceKeyVersion) {
    return Err{IdentityError::session_request(
        "device key not upgraded yet \xE2\x80\x94 register this device first")};
  }
  LUMAPHORE_TRY(std::optional<std::string> stored, storage_->get(keys::kDevicePrivateKey));
  if (!stored) return Err{IdentityError::not_logged_in()};
  auto pair = DeviceKeypair::from_stored(*stored);
  // Wiped before the result is checked, so the key text is cleared on the failing path as well.
  secure_wipe(stored->data(), stored->size());
  if (!pair.ok()) return Err{IdentityError::invalid_response(pair.error())};
  return std::move(pair).value();
}

Result<std::vector<DeviceInfo>, IdentityError> AuthSession::list_devices() const {
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Get, "/devices"));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto devices = decode_device_list(json);
  if (!devices.ok()) return Err{decode_error(devices.error().message)};
  return std::move(devices).value();
}

Result<void, IdentityError> AuthSession::revoke_device(const Uuid& device_id) const {
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Delete, "/devices/" + device_id.to_string()));
  return expect_success(reply);
}

Result<DeviceInfo, IdentityError> AuthSession::register_this_device(std::string_view display_name,
                                                                    Platform platform,
                                                                    std::string_view role) const {
  // Held through the storage steps and the requests, so that two concurrent calls cannot both make
  // a key or both register.
  std::lock_guard serial(shared_->registration_mutex);

  std::optional<DeviceKeypair> keypair;
  LUMAPHORE_TRY(std::optional<std::string> version, storage_->get(keys::kDeviceKeyVersion));
  if (version == kDeviceKeyVersion) {
    LUMAPHORE_TRY(std::optional<std::string> stored, storage_->get(keys::kDevicePrivateKey));
    if (stored) {
      auto pair = DeviceKeypair::from_stored(*stored);
      secure_wipe(stored->data(), stored->size());
      if (!pair.ok()) return Err{IdentityError::invalid_response(pair.error())};
      keypair.emplace(std::move(pair).value());
    }
  }
  if (!keypair) {
    // Key upgrade: a registration without a key of the current form is
    // replaced by a new one.
    LUMAPHORE_TRY(std::optional<Uuid> legacy, local_device_id());
    if (legacy) {
      // A failed revocation is only logged and does not stop the upgrade.
      auto revoked = revoke_device(*legacy);
      if (!revoked.ok()) {
        detail::module_logger("lumaphore_identity::device")
            ->warn("could not revoke legacy device {}: {}", legacy->to_string(), revoked.error());
      }
      // The old id must go before the lookup below: otherwise the listing could match it and
      // return early, and the new public key would not be sent.
      LUMAPHORE_TRY_VOID(storage_->remove(keys::kDeviceId));
    }
    DeviceKeypair fresh = DeviceKeypair::generate();
    std::string seed = fresh.private_key_base64();
    // The result is checked only after the seed is wiped, since a failed write returns early.
    auto stored = storage_->set(keys::kDevicePrivateKey, seed);
    secure_wipe(seed.data(), seed.size());
    LUMAPHORE_TRY_VOID(stored);
    // Written after the key. If this fails, the version still does not match, and the next call
    // makes a new key.
    LUMAPHORE_TRY_VOID(storage_->set(keys::kDeviceKeyVersion, kDeviceKeyVersion));
    keypair.emplace(std::move(fresh));
  }

  LUMAPHORE_TRY(std::optional<std::string> stored_id, storage_->get(keys::kDeviceId));
  if (stored_id) {
    if (auto id = Uuid::parse(*stored_id); id.ok()) {
      LUMAPHORE_TRY(std::vector<DeviceInfo> devices, list_devices());
      for (auto& device : devices) {
        // Already registered: the listed record is returned as it is, and the name, platform and
        // role passed in are not sent.
        if (device.id == id.value()) return std::move(device);
      }
    }
  }

  nlohmann::json body = {{"display_name", std::string(trim_unicode_space(display_name))},
                         {"platform", std::string(platform_name(platform))},
                         {"public_key", keypair->public_key_base64()},
                         {"role", std::string(role)}};
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Post, "/devices/register", &body));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto device = decode_device_info(json);
  if (!device.ok()) return Err{decode_error(device.error().message)};
  // Lets the next call find this device in the listing and skip a second registration.
  LUMAPHORE_TRY_VOID(storage_->set(keys::kDeviceId, device.value().id.to_string()));
  return std::move(device).value();
}

}  // namespace lumaphore::identity
