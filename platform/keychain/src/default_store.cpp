/*
 * Chooses the Secret Service when the session bus offers it and otherwise a file store in the
 * default folder. The choice is made anew on each call, but the log line naming it is written once
 * per process.
 */
#include <spdlog/spdlog.h>

#include "lumaphore/keychain/secret_store.hpp"

namespace lumaphore::keychain {

Result<std::shared_ptr<SecretStore>, KeychainError> open_default_store() {
  std::shared_ptr<SecretStore> store;
  if (secret_service_available()) {
    store = std::make_shared<SecretServiceStore>();
  } else {
    LUMAPHORE_TRY(std::filesystem::path folder, FileSecretStore::default_folder());
    store = std::make_shared<FileSecretStore>(std::move(folder));
  }
  static std::once_flag logged;
  std::call_once(logged, [&] {
    // Borrows the default logger's sinks and level, so the line lands in the same output under its
    // own logger name.
    auto def = spdlog::default_logger();
    spdlog::logger log("lumaphore_keychain", def->sinks().begin(), def->sinks().end());
    log.set_level(def->level());
    log.info("secret store in use: {}", store->kind());
  });
  return store;
}

}  // namespace lumaphore::keychain
