/*
 * Keeps secrets in a map in memory and lets its user script failures and false reads. get, set and
 * remove each record the call first, then look for a matching fault, and only then touch the
 * items. put, peek and contents reach the items directly, without a record or a fault. One mutex
 * guards the items, faults, overrides and call list.
 */
#include "lumaphore/keychain/secret_store.hpp"

namespace lumaphore::keychain {

// Returns the error of the oldest fault that matches the operation and account; an empty account
// in the fault matches any. The caller must hold the mutex, as this does not lock.
std::optional<KeychainError> MemorySecretStore::take_fault(Op op, std::string_view account) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (!it->account.empty() && it->account != account)) continue;
    KeychainError error{it->message};
    // A positive count is used up: with times 2, two matching calls fail and the third goes
    // through. Zero or less never runs out and lasts until clear_faults(). The error is built
    // beforehand because erasing destroys the entry.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return error;
  }
  return std::nullopt;
}

Result<std::optional<std::string>, KeychainError> MemorySecretStore::get(std::string_view service,
                                                                         std::string_view account) {
  std::lock_guard lock(mutex_);
  // Recorded before the fault check, so failed calls appear in the list too.
  calls_.push_back({Op::Get, std::string(service), std::string(account)});
  if (auto fault = take_fault(Op::Get, account)) return Err{*fault};
  // An override goes by account alone, for any service, and wins over the stored item. An empty
  // optional makes a stored item look missing.
  if (auto o = get_overrides_.find(account); o != get_overrides_.end()) return o->second;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<void, KeychainError> MemorySecretStore::set(std::string_view service, std::string_view account,
                                                   std::string_view secret) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Op::Set, std::string(service), std::string(account)});
  if (auto fault = take_fault(Op::Set, account)) return Err{*fault};
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<void, KeychainError> MemorySecretStore::remove(std::string_view service,
                                                      std::string_view account) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Op::Remove, std::string(service), std::string(account)});
  if (auto fault = take_fault(Op::Remove, account)) return Err{*fault};
  items_.erase({std::string(service), std::string(account)});
  return {};
}

// Faults queue up in the order they are added, and an earlier match is used before a later one.
void MemorySecretStore::fail(Op op, std::string account, std::string message, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({op, std::move(account), std::move(message), times});
}

void MemorySecretStore::override_get(std::string account, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  get_overrides_.insert_or_assign(std::move(account), std::move(value));
}

// Drops the overrides as well as the faults; items and recorded calls stay.
void MemorySecretStore::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  get_overrides_.clear();
}

void MemorySecretStore::put(std::string_view service, std::string_view account,
                            std::string_view secret) {
  std::lock_guard lock(mutex_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
}

std::optional<std::string> MemorySecretStore::peek(std::string_view service,
                                                   std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::map<std::pair<std::string, std::string>, std::string> MemorySecretStore::contents() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<MemorySecretStore::Call> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemorySecretStore::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace lumaphore::keychain
