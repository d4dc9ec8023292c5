// The part of the fake's state a coordinator keeps across restarts, as JSON:
//   {"counter": N,
//    "access_tokens": {TOKEN: ACCOUNT, ...},
//    "refresh_tokens": {TOKEN: ACCOUNT, ...},
//    "devices": [{"account": ACCOUNT, "device": RECORD}, ...]}
// RECORD is a device as GET /devices lists it. Error texts name the field
// and the rule, never a value: the values are tokens.

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fake_state.hpp"
#include "lumaphore/base/uuid.hpp"
#include "lumaphore/identity/auth.hpp"
#include "lumaphore/identity/crypto.hpp"

namespace lumaphore::tools {

namespace {

// Bounds of a saved state; one with more is refused as a whole. (Whoever
// reads it from a file bounds the file's size first.)
constexpr std::size_t kMaxKeptTokens = 65536;  // of each kind
constexpr std::size_t kMaxKeptDevices = 4096;
constexpr std::size_t kDevicePublicKeyBytes = 32;

bool kept_text(const nlohmann::json& value) { return value.is_string(); }

Result<std::map<std::string, std::string>, std::string> kept_tokens(const nlohmann::json& saved,
                                                                    const char* field) {
  auto it = saved.find(field);
  if (it == saved.end() || !it->is_object()) return Err(fmt::format("{}: not an object", field));
  if (it->size() > kMaxKeptTokens) return Err(fmt::format("{}: more than {}", field, kMaxKeptTokens));
  std::map<std::string, std::string> out;
  for (const auto& [token, account] : it->items()) {
    if (token.empty() || !kept_text(account)) {
      return Err(fmt::format("{}: an empty token, or an account that is not a text", field));
    }
    out.emplace(token, account.get<std::string>());
  }
  return out;
}

// A device record as the coordinator lists it, with exactly its seven fields.
Result<nlohmann::json, std::string> kept_device(const nlohmann::json& device, std::size_t index) {
  auto fail = [index](std::string_view field, std::string_view rule) {
    return Err(fmt::format("devices[{}].{}: {}", index, field, rule));
  };
  if (!device.is_object()) return fail("device", "not an object");
  for (const char* field : {"id", "display_name", "platform", "public_key", "role"}) {
    if (!device.contains(field) || !kept_text(device[field])) return fail(field, "not a text");
  }
  if (!Uuid::parse(device["id"].get<std::string>()).ok()) return fail("id", "not a UUID");
  auto key = identity::base64_decode(device["public_key"].get<std::string>(), identity::Base64Alphabet::Standard,
                                     identity::Base64Padding::Required);
  if (!key.ok() || key.value().size() != kDevicePublicKeyBytes) return fail("public_key", "not a 32-byte key");
  if (!device.contains("last_seen_at") || !(device["last_seen_at"].is_null() || kept_text(device["last_seen_at"]))) {
    return fail("last_seen_at", "neither null nor a text");
  }
  if (!device.contains("online") || !device["online"].is_boolean()) return fail("online", "not true or false");
  return nlohmann::json{{"id", device["id"]},
                        {"display_name", device["display_name"]},
                        {"platform", device["platform"]},
                        {"public_key", device["public_key"]},
                        {"role", device["role"]},
                        {"last_seen_at", device["last_seen_at"]},
                        {"online", device["online"]}};
}

}  // namespace

nlohmann::json FakeState::saved() const {
  const int64_t at = now();
  nlohmann::json access = nlohmann::json::object();
  for (const auto& [token, email] : access_tokens) {
    // An expired token is refreshed by whoever holds it: it need not outlive
    // this run.
    if (!identity::jwt_access_expired(token, at - identity::kAccessTokenExpiryMarginSecs)) access[token] = email;
  }
  nlohmann::json refresh = nlohmann::json::object();
  for (const auto& [token, email] : refresh_tokens) refresh[token] = email;
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& d : devices) listed.push_back({{"account", d.email}, {"device", d.record}});
  return {{"counter", counter}, {"access_tokens", access}, {"refresh_tokens", refresh}, {"devices", listed}};
}

Result<void, std::string> FakeState::restore(const nlohmann::json& saved) {
  if (!saved.is_object()) return Err(std::string("not an object"));
  auto count = saved.find("counter");
  if (count == saved.end() || !count->is_number_unsigned()) return Err(std::string("counter: not a whole number"));
  LUMAPHORE_TRY(auto access, kept_tokens(saved, "access_tokens"));
  LUMAPHORE_TRY(auto refresh, kept_tokens(saved, "refresh_tokens"));
  auto listed = saved.find("devices");
  if (listed == saved.end() || !listed->is_array()) return Err(std::string("devices: not an array"));
  if (listed->size() > kMaxKeptDevices) return Err(fmt::format("devices: more than {}", kMaxKeptDevices));
  std::vector<Device> kept;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& entry = (*listed)[i];
    if (!entry.is_object() || !entry.contains("account") || !kept_text(entry["account"])) {
      return Err(fmt::format("devices[{}].account: not a text", i));
    }
    if (!entry.contains("device")) return Err(fmt::format("devices[{}].device: missing", i));
    LUMAPHORE_TRY(auto record, kept_device(entry["device"], i));
    kept.push_back({entry["account"].get<std::string>(), std::move(record)});
  }
  counter = count->get<uint64_t>();
  access_tokens = std::move(access);
  refresh_tokens = std::move(refresh);
  devices = std::move(kept);
  return {};
}

}  // namespace lumaphore::tools
