#pragma once

// Token storage: named text values the identity client keeps between runs
// (tokens, account e-mail, this device's id and key, coordinator URL), kept in
// the user's secret store behind an in-process cache, plus the one-time move
// of a legacy "tokens.json" file into the secret store.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"
#include "lumaphore/identity/error.hpp"
#include "lumaphore/keychain/secret_store.hpp"

namespace lumaphore::identity {

namespace keys {
inline constexpr std::string_view kAccessToken = "access_token";
inline constexpr std::string_view kRefreshToken = "refresh_token";
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kDeviceId = "device_id";
inline constexpr std::string_view kDevicePrivateKey = "device_private_key";
inline constexpr std::string_view kDeviceKeyVersion = "device_key_version";
inline constexpr std::string_view kCoordinatorUrl = "coordinator_url";
}  // namespace keys

// Every stored key, in the order clear_all and the migration use.
inline constexpr std::array<std::string_view, 7> kStoredKeys = {
    keys::kAccessToken,     keys::kRefreshToken,      keys::kEmail,          keys::kDeviceId,
    keys::kDevicePrivateKey, keys::kDeviceKeyVersion, keys::kCoordinatorUrl};

inline constexpr std::string_view kProductName = "Lumaphore";

// Thread-safe; a missing key is not an error.
class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual Result<std::optional<std::string>, IdentityError> get(std::string_view key) = 0;
  virtual Result<void, IdentityError> set(std::string_view key, std::string_view value) = 0;
  virtual Result<void, IdentityError> remove(std::string_view key) = 0;
  virtual Result<void, IdentityError> clear_all() = 0;
};

// Each key is one secret of `service` with the account "account:<key>".
class KeyringTokenStorage final : public TokenStorage {
 public:
  // A null store makes every operation fail with `unavailable`.
  KeyringTokenStorage(std::string service, std::shared_ptr<keychain::SecretStore> store,
                      std::string unavailable = "no secret store");

  static std::string account_of(std::string_view key);
  const std::string& service() const { return service_; }

  Result<std::optional<std::string>, IdentityError> get(std::string_view key) override;
  Result<void, IdentityError> set(std::string_view key, std::string_view value) override;
  Result<void, IdentityError> remove(std::string_view key) override;
  // Removes the seven keys in order, stopping at the first failure.
  Result<void, IdentityError> clear_all() override;

 private:
  std::string service_;
  std::shared_ptr<keychain::SecretStore> store_;
  std::string unavailable_;
};

// A cache of the values that exist, in front of another storage. Misses are
// not cached; writes reach the cache only after the inner storage took them.
class CachingTokenStorage final : public TokenStorage {
 public:
  static std::shared_ptr<CachingTokenStorage> wrap(std::shared_ptr<TokenStorage> inner);
  explicit CachingTokenStorage(std::shared_ptr<TokenStorage> inner) : inner_(std::move(inner)) {}

  Result<std::optional<std::string>, IdentityError> get(std::string_view key) override;
  Result<void, IdentityError> set(std::string_view key, std::string_view value) override;
  Result<void, IdentityError> remove(std::string_view key) override;
  Result<void, IdentityError> clear_all() override;

 private:
  std::shared_ptr<TokenStorage> inner_;
  std::mutex cache_mutex_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::mutex load_mutex_;  // taken before cache_mutex_, only by cache misses
};

// The legacy file: one JSON object of string values. Read only.
class FileTokenStorage {
 public:
  explicit FileTokenStorage(std::filesystem::path path) : path_(std::move(path)) {}
  FileTokenStorage(FileTokenStorage&& other) noexcept : path_(std::move(other.path_)) {}

  // "tokens.json" in the application-support folder. Without a usable home
  // folder the path is empty, and no file is found there.
  static FileTokenStorage default_app_support();

  const std::filesystem::path& path() const { return path_; }
  // No file: empty map. Unreadable or not an object of strings: Storage.
  Result<std::map<std::string, std::string>, IdentityError> read_map() const;
  Result<std::optional<std::string>, IdentityError> get(std::string_view key) const;

 private:
  friend Result<bool, IdentityError> migrate_file_store(const FileTokenStorage&, TokenStorage&);
  Result<std::map<std::string, std::string>, IdentityError> read_map_locked() const;

  std::filesystem::path path_;
  mutable std::mutex lock_;
};

// Moves the legacy file into `keychain`: true when the file was taken over
// (also when it was empty), false when there was no file or the keychain
// already held a refresh token. The file is deleted unless an error occurs.
Result<bool, IdentityError> migrate_file_store(const FileTokenStorage& file, TokenStorage& keychain);

// The process storage for "Lumaphore.<suffix>": migrates the legacy file into
// the secret store (a failure is logged and ignored), then a cache in front of
// the secret store.
std::shared_ptr<TokenStorage> app_token_storage(std::string_view suffix);
// The same with the secret store and legacy file given (tests).
std::shared_ptr<TokenStorage> app_token_storage(std::string_view suffix,
                                                std::shared_ptr<keychain::SecretStore> store,
                                                const FileTokenStorage& legacy);

// Records a folder in a process-wide slot; nothing reads it back but
// app_storage_dir().
void set_app_storage_dir(std::string dir);
std::optional<std::string> app_storage_dir();

}  // namespace lumaphore::identity
