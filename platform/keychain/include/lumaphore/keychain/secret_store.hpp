#pragma once

// The secret store: named text secrets of the user, addressed by a service
// name and an account name. Every store is safe to use from several threads
// at once.
//
// Stores:
//   - SecretServiceStore: the desktop's Secret Service (libsecret) on the
//     session bus;
//   - FileSecretStore: one JSON file per service in a private folder of the
//     user (folder 0700, files 0600), for machines without a Secret Service;
//   - MemorySecretStore: in-process, scriptable and recording, for tests.
// open_default_store() picks the first of the two real stores that works.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::keychain {

struct KeychainError {
  std::string message;
  bool operator==(const KeychainError&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret of (service, account); no value when there is none.
  virtual Result<std::optional<std::string>, KeychainError> get(std::string_view service,
                                                                std::string_view account) = 0;
  // Creates or overwrites the secret.
  virtual Result<void, KeychainError> set(std::string_view service, std::string_view account,
                                          std::string_view secret) = 0;
  // Removes the secret; removing a missing one succeeds.
  virtual Result<void, KeychainError> remove(std::string_view service,
                                             std::string_view account) = 0;
  // A short name of the kind of store ("secret-service", "file", "memory"),
  // safe to log.
  virtual std::string_view kind() const = 0;
};

// --- Folders --------------------------------------------------------------

// The user's home folder: $HOME when set and absolute, else the password
// database entry of the effective user. Never the working directory.
Result<std::filesystem::path, KeychainError> home_dir();

// The application-support folder: $XDG_CONFIG_HOME/Lumaphore when that is an
// absolute path, else <home>/.config/Lumaphore. Not created here.
Result<std::filesystem::path, KeychainError> app_support_dir();

// --- Secret Service ----------------------------------------------------------

// True when a session bus is configured and offers (or can start) the Secret
// Service. Never spawns a bus of its own.
bool secret_service_available();

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore() = default;
  Result<std::optional<std::string>, KeychainError> get(std::string_view service,
                                                        std::string_view account) override;
  Result<void, KeychainError> set(std::string_view service, std::string_view account,
                                  std::string_view secret) override;
  Result<void, KeychainError> remove(std::string_view service, std::string_view account) override;
  std::string_view kind() const override { return "secret-service"; }
};

// --- File store --------------------------------------------------------------

// Secrets of each service live in "<folder>/<service>.json", an object of
// account -> secret. The folder is created 0700; files are written 0600
// through a temporary file, fsync and rename, and opened without following
// symbolic links. A file whose owner or mode is not private is refused.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);

  // The default folder: "<app support>/secrets".
  static Result<std::filesystem::path, KeychainError> default_folder();

  Result<std::optional<std::string>, KeychainError> get(std::string_view service,
                                                        std::string_view account) override;
  Result<void, KeychainError> set(std::string_view service, std::string_view account,
                                  std::string_view secret) override;
  Result<void, KeychainError> remove(std::string_view service, std::string_view account) override;
  std::string_view kind() const override { return "file"; }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  using Map = std::map<std::string, std::string, std::less<>>;
  Result<Map, KeychainError> load(std::string_view service) const;
  Result<void, KeychainError> store(std::string_view service, const Map& map) const;
  Result<std::filesystem::path, KeychainError> file_of(std::string_view service) const;

  std::filesystem::path folder_;
  std::mutex mutex_;  // serialises read-modify-write cycles within the process
};

// --- Memory store for tests ------------------------------------------------

class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { Get, Set, Remove };

  struct Call {
    Op op;
    std::string service;
    std::string account;
    bool operator==(const Call&) const = default;
  };

  Result<std::optional<std::string>, KeychainError> get(std::string_view service,
                                                        std::string_view account) override;
  Result<void, KeychainError> set(std::string_view service, std::string_view account,
                                  std::string_view secret) override;
  Result<void, KeychainError> remove(std::string_view service, std::string_view account) override;
  std::string_view kind() const override { return "memory"; }

  // Makes the next calls of `op` on `account` (any account when empty) fail
  // with `message`; `times` < 0 means every call from now on.
  void fail(Op op, std::string account, std::string message, int times = -1);
  // Makes `get` of `account` return `value` instead of the stored secret
  // (simulates a store that hands back something else than was written).
  void override_get(std::string account, std::optional<std::string> value);
  void clear_faults();

  // Direct access that bypasses faults and is not recorded.
  void put(std::string_view service, std::string_view account, std::string_view secret);
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::map<std::pair<std::string, std::string>, std::string> contents() const;

  std::vector<Call> calls() const;
  void clear_calls();

 private:
  struct Fault {
    Op op;
    std::string account;
    std::string message;
    int times;
  };
  std::optional<KeychainError> take_fault(Op op, std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::vector<Fault> faults_;
  std::map<std::string, std::optional<std::string>, std::less<>> get_overrides_;
  std::vector<Call> calls_;
};

// --- Choice of store ------------------------------------------------------------

// The Secret Service store where the session bus offers one, else the file
// store in its default folder. Logs the kind of store in use the first time.
Result<std::shared_ptr<SecretStore>, KeychainError> open_default_store();

}  // namespace lumaphore::keychain
