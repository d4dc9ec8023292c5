/*
 * Keeps sign-in values by key in a secret store, with an in-memory cache in front, and moves the
 * values of a legacy tokens.json file into it. app_token_storage builds the stack: it lets
 * migrate_file_store copy the file's values into a KeyringTokenStorage and only then wraps that in
 * a CachingTokenStorage. If no secret store can be opened, the same stack is built around a null
 * store that answers with the reason. A separate mutex-guarded global holds the app's storage
 * directory.
 */
#include "lumaphore/identity/token_store.hpp"
#include "lumaphore/base/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lumaphore/identity/json_record.hpp"
#include "log.hpp"
#include "text.hpp"

namespace lumaphore::identity {

namespace fs = std::filesystem;

// --- KeyringTokenStorage ------------------------------------------------------

KeyringTokenStorage::KeyringTokenStorage(std::string service,
                                         std::shared_ptr<keychain::SecretStore> store,
                                         std::string unavailable)
    : service_(std::move(service)), store_(std::move(store)), unavailable_(std::move(unavailable)) {}

// The prefix is part of the stored entry's name: key "email" lives under "account:email".
std::string KeyringTokenStorage::account_of(std::string_view key) {
  return "account:" + std::string(key);
}

Result<std::optional<std::string>, IdentityError> KeyringTokenStorage::get(std::string_view key) {
  // A null store means none could be opened; get, set and remove then fail with the reason handed
  // to the constructor instead of dereferencing it.
  if (!store_) return Err{IdentityError::storage(unavailable_)};
  auto r = store_->get(service_, account_of(key));
  if (!r.ok()) return Err{IdentityError::storage(r.error().message)};
  return std::move(r).value();
}

Result<void, IdentityError> KeyringTokenStorage::set(std::string_view key, std::string_view value) {
  if (!store_) return Err{IdentityError::storage(unavailable_)};
  auto r = store_->set(service_, account_of(key), value);
  if (!r.ok()) return Err{IdentityError::storage(r.error().message)};
  return {};
}

Result<void, IdentityError> KeyringTokenStorage::remove(std::string_view key) {
  if (!store_) return Err{IdentityError::storage(unavailable_)};
  auto r = store_->remove(service_, account_of(key));
  if (!r.ok()) return Err{IdentityError::storage(r.error().message)};
  return {};
}

// Removes the keys of kStoredKeys one after another and returns at the first failure, so later
// keys may still be stored after an error.
Result<void, IdentityError> KeyringTokenStorage::clear_all() {
  for (std::string_view key : kStoredKeys) LUMAPHORE_TRY_VOID(remove(key));
  return {};
}

// --- CachingTokenStorage ------------------------------------------------------

std::shared_ptr<CachingTokenStorage> CachingTokenStorage::wrap(std::shared_ptr<TokenStorage> inner) {
  return std::make_shared<CachingTokenStorage>(std::move(inner));
}

// Looks in the cache, then queues on load_mutex_ and looks again, so that when several callers
// miss the same existing key, one reads inner_ and the rest find its result. cache_mutex_ is not
// held during the inner read, which lets cached keys be served while a slow load runs.
Result<std::optional<std::string>, IdentityError> CachingTokenStorage::get(std::string_view key) {
  {
    std::lock_guard cache(cache_mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return std::optional<std::string>(it->second);
  }
  std::lock_guard load(load_mutex_);
  {
    std::lock_guard cache(cache_mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return std::optional<std::string>(it->second);
  }
  LUMAPHORE_TRY(std::optional<std::string> value, inner_->get(key));
  // Absence is not remembered: a missing key reaches inner_ again on the next get.
  if (value) {
    std::lock_guard cache(cache_mutex_);
    cache_.insert_or_assign(std::string(key), *value);
  }
  return value;
}

Result<void, IdentityError> CachingTokenStorage::set(std::string_view key, std::string_view value) {
  // The inner write comes first; if it fails the function returns here and the cache keeps its
  // earlier value rather than one that was not stored.
  LUMAPHORE_TRY_VOID(inner_->set(key, value));
  std::lock_guard cache(cache_mutex_);
  cache_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

Result<void, IdentityError> CachingTokenStorage::remove(std::string_view key) {
  LUMAPHORE_TRY_VOID(inner_->remove(key));
  std::lock_guard cache(cache_mutex_);
  if (auto it = cache_.find(key); it != cache_.end()) cache_.erase(it);
  return {};
}

Result<void, IdentityError> CachingTokenStorage::clear_all() {
  LUMAPHORE_TRY_VOID(inner_->clear_all());
  std::lock_guard cache(cache_mutex_);
  cache_.clear();
  return {};
}

// --- FileTokenStorage ---------------------------------------------------------

FileTokenStorage FileTokenStorage::default_app_support() {
  auto dir = keychain::app_support_dir();
  // An empty path stands for no file: read_map_locked yields an empty map for it and
  // migrate_file_store returns false.
  if (!dir.ok()) return FileTokenStorage(fs::path{});
  return FileTokenStorage(dir.value() / "tokens.json");
}

// The caller must hold lock_, as read_map and migrate_file_store do. A path that is empty, missing
// or cannot be queried gives an empty map, and so does a file of only white space; content that is
// not a JSON object of strings is an error as a whole, with no partial map.
Result<std::map<std::string, std::string>, IdentityError> FileTokenStorage::read_map_locked() const {
  std::error_code ec;
  fs::file_status status = fs::status(path_, ec);
  if (path_.empty() || ec || !fs::exists(status)) return std::map<std::string, std::string>{};
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Err{IdentityError::storage(fmt::format("cannot read {}: {}", path_.string(), std::strerror(errno)))};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Err{IdentityError::storage(fmt::format("cannot read {}", path_.string()))};
  std::string text = buffer.str();
  std::map<std::string, std::string> map;
  if (trim_unicode_space(text).empty()) return map;
  auto parsed = parse_strict(text);
  if (!parsed.ok()) return Err{IdentityError::storage(parsed.error().message)};
  const nlohmann::json& doc = parsed.value();
  if (!doc.is_object()) return Err{IdentityError::storage("expected a JSON object of strings")};
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return Err{IdentityError::storage("expected a JSON object of strings")};
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

Result<std::map<std::string, std::string>, IdentityError> FileTokenStorage::read_map() const {
  std::lock_guard lock(lock_);
  return read_map_locked();
}

Result<std::optional<std::string>, IdentityError> FileTokenStorage::get(std::string_view key) const {
  LUMAPHORE_TRY(auto map, read_map());
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

// --- Migration and the process storage -------------------------------------

Result<bool, IdentityError> migrate_file_store(const FileTokenStorage& file, TokenStorage& keychain) {
  // The result is true when the file was taken over and deleted, even if it held no entries, and
  // false when there was no file or the keychain already had a refresh token.
  std::error_code ec;
  if (file.path().empty() || !fs::exists(fs::status(file.path(), ec)) || ec) return false;
  std::map<std::string, std::string> map;
  {
    std::lock_guard lock(file.lock_);
    LUMAPHORE_TRY(auto read, file.read_map_locked());
    map = std::move(read);
  }
  LUMAPHORE_TRY(std::optional<std::string> existing, keychain.get(keys::kRefreshToken));
  bool result = true;
  // A refresh token already in the keychain wins: the file's values are dropped, and the file is
  // still deleted below.
  if (existing) {
    result = false;
  } else if (!map.empty()) {
    // Only the names in kStoredKeys are copied; other entries of the file vanish with it.
    for (std::string_view key : kStoredKeys) {
      auto it = map.find(std::string(key));
      if (it == map.end()) continue;
      LUMAPHORE_TRY_VOID(keychain.set(key, it->second));
      // Reading back checks that the store kept the value before the file, its other copy, is
      // deleted. This needs a storage without a cache in front, which would answer from memory.
      LUMAPHORE_TRY(std::optional<std::string> back, keychain.get(key));
      if (!back || *back != it->second) {
        return Err{IdentityError::storage(fmt::format("keychain read-back mismatch for {}", key))};
      }
    }
  }
  // remove returns false with ec clear when the file is already gone; that is an error too,
  // reported as "not found".
  if (!fs::remove(file.path(), ec) || ec) {
    return Err{IdentityError::storage(fmt::format("cannot delete {}: {}", file.path().string(),
                                                  ec ? ec.message() : "not found"))};
  }
  return result;
}

std::shared_ptr<TokenStorage> app_token_storage(std::string_view suffix,
                                                std::shared_ptr<keychain::SecretStore> store,
                                                const FileTokenStorage& legacy) {
  std::string service = fmt::format("{}.{}", kProductName, suffix);
  auto keyring = std::make_shared<KeyringTokenStorage>(service, std::move(store));
  auto migrated = migrate_file_store(legacy, *keyring);
  // A failed migration is logged and not returned, so the caller gets its storage either way.
  if (!migrated.ok()) {
    detail::module_logger("lumaphore_identity::token_store")
        ->warn("token migration from tokens.json failed: {}", migrated.error());
  }
  return CachingTokenStorage::wrap(std::move(keyring));
}

std::shared_ptr<TokenStorage> app_token_storage(std::string_view suffix) {
  auto store = keychain::open_default_store();
  if (!store.ok()) {
    // Without any secret store every storage call reports why.
    detail::module_logger("lumaphore_identity::token_store")
        ->warn("no secret store available: {}", store.error().message);
    auto keyring = std::make_shared<KeyringTokenStorage>(
        fmt::format("{}.{}", kProductName, suffix), nullptr, store.error().message);
    return CachingTokenStorage::wrap(std::move(keyring));
  }
  return app_token_storage(suffix, std::move(store).value(), FileTokenStorage::default_app_support());
}

namespace {
std::mutex g_storage_dir_mutex;
std::optional<std::string> g_storage_dir;
}  // namespace

void set_app_storage_dir(std::string dir) {
  std::lock_guard lock(g_storage_dir_mutex);
  g_storage_dir = std::move(dir);
}

std::optional<std::string> app_storage_dir() {
  std::lock_guard lock(g_storage_dir_mutex);
  // Returns a copy made under the lock, so a later set_app_storage_dir cannot change what the
  // caller holds.
  return g_storage_dir;
}

}  // namespace lumaphore::identity
