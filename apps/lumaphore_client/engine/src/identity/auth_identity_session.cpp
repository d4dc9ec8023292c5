// The account operations on the identity library's AuthSession.

#include "identity/identity_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace lumaphore::engine::api::identity {

namespace {

// The suffix of the viewer's keychain service ("Lumaphore.client").
constexpr std::string_view kTokenStorageSuffix = "client";

// What reads of the inner storage found, so the stored-account readers the
// user interface calls on its own thread do not ask the keychain again each
// time: keys found absent (the cache in front of the keychain keeps only
// values that exist), and reads that failed. A locked keyring or a Secret
// Service that does not answer makes each read a blocking round trip (up to
// the bus's time-out), so a failed read gives the same failure again until a
// write of this process says the storage may have changed, or until a back-off
// has passed: kFirstReadBackOff after the first failure, doubling up to
// kLastReadBackOff while the reads keep failing.
class ReadMemo final : public idlib::TokenStorage {
 public:
  ReadMemo(std::shared_ptr<idlib::TokenStorage> inner, std::shared_ptr<idlib::Clock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}

  Result<std::optional<std::string>, IdentityError> get(std::string_view key) override {
    std::uint64_t writes_before = 0;
    std::chrono::milliseconds last_back_off{0};
    {
      std::lock_guard lock(mutex_);
      if (absent_.count(key) != 0) return std::optional<std::string>{};
      if (auto f = failed_.find(key); f != failed_.end()) {
        if (clock_->steady_now() < f->second.retry_at) return Err{f->second.error};
        last_back_off = f->second.back_off;
      }
      writes_before = writes_;
    }
    auto value = inner_->get(key);
    std::lock_guard lock(mutex_);
    // A write that finished meanwhile knows better than this read.
    if (writes_ != writes_before) return value;
    if (value.ok()) {
      failed_.erase(std::string(key));
      if (!value.value()) absent_.insert(std::string(key));
    } else {
      const auto back_off =
          last_back_off.count() == 0 ? kFirstReadBackOff : std::min(last_back_off * 2, kLastReadBackOff);
      failed_.insert_or_assign(std::string(key), Failure{value.error(), clock_->steady_now() + back_off, back_off});
    }
    return value;
  }
  Result<void, IdentityError> set(std::string_view key, std::string_view value) override {
    auto r = inner_->set(key, value);
    std::lock_guard lock(mutex_);
    wrote(r.ok());
    // Also after a failure: whether the value is there is not known now.
    absent_.erase(std::string(key));
    failed_.erase(std::string(key));
    return r;
  }
  Result<void, IdentityError> remove(std::string_view key) override {
    auto r = inner_->remove(key);
    std::lock_guard lock(mutex_);
    wrote(r.ok());
    failed_.erase(std::string(key));
    if (r.ok()) {
      absent_.insert(std::string(key));
    } else {
      absent_.erase(std::string(key));
    }
    return r;
  }
  Result<void, IdentityError> clear_all() override {
    auto r = inner_->clear_all();
    std::lock_guard lock(mutex_);
    wrote(r.ok());
    absent_.clear();
    failed_.clear();
    if (r.ok()) {
      for (std::string_view key : idlib::kStoredKeys) absent_.insert(std::string(key));
    }
    return r;
  }

 private:
  struct Failure {
    IdentityError error;
    std::chrono::steady_clock::time_point retry_at;
    std::chrono::milliseconds back_off;
  };

  // With mutex_ held. A write the storage took shows it answers again: every
  // remembered failure is forgotten.
  void wrote(bool ok) {
    ++writes_;
    if (ok) failed_.clear();
  }

  std::shared_ptr<idlib::TokenStorage> inner_;
  std::shared_ptr<idlib::Clock> clock_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> absent_;
  std::map<std::string, Failure, std::less<>> failed_;
  std::uint64_t writes_ = 0;
};

class AuthIdentitySession final : public IdentitySession {
 public:
  explicit AuthIdentitySession(idlib::AuthSession session) : session_(std::move(session)) {}

  std::string coordinator_base() const override { return session_.client().base(); }

  bool is_logged_in() const override { return session_.is_logged_in(); }
  Result<std::optional<std::string>, IdentityError> stored_email() const override {
    return session_.stored_email();
  }
  Result<std::optional<Uuid>, IdentityError> local_device_id() const override {
    return session_.local_device_id();
  }
  Result<std::string, IdentityError> access_token() const override { return session_.access_token(); }
  Result<void, IdentityError> logout() const override { return session_.logout(); }
  Result<void, IdentityError> delete_account(
      const std::optional<idlib::Reauthentication>& reauth) const override {
    return session_.delete_account(reauth);
  }

  Result<void, IdentityError> login(std::string_view email) const override { return session_.login(email); }
  Result<void, IdentityError> login_with_apple(std::string_view identity_token,
                                               std::string_view nonce) const override {
    return session_.login_with_apple(identity_token, nonce);
  }
  Result<void, IdentityError> login_with_google(std::string_view id_token,
                                                const std::optional<std::string>& nonce) const override {
    return session_.login_with_google(id_token, nonce);
  }
  Result<void, IdentityError> link_google_account(std::string_view id_token,
                                                  const std::optional<std::string>& nonce) const override {
    return session_.link_google_account(id_token, nonce);
  }
  Result<void, IdentityError> login_with_apple_web(std::string_view callback_url,
                                                   std::string_view code_verifier) const override {
    return session_.login_with_apple_web(callback_url, code_verifier);
  }
  Result<void, IdentityError> login_with_google_web(std::string_view callback_url,
                                                    std::string_view code_verifier) const override {
    return session_.login_with_google_web(callback_url, code_verifier);
  }

  Result<idlib::PairTicket, IdentityError> pair_start(std::string_view device_name) const override {
    return session_.pair_start(device_name);
  }
  Result<bool, IdentityError> pair_poll(std::string_view pair_id) const override {
    return session_.pair_poll(pair_id);
  }
  Result<idlib::PairApproved, IdentityError> pair_approve(std::string_view code) const override {
    return session_.pair_approve(code);
  }

  Result<std::vector<idlib::DeviceInfo>, IdentityError> list_devices() const override {
    return session_.list_devices();
  }
  Result<void, IdentityError> revoke_device(const Uuid& device_id) const override {
    return session_.revoke_device(device_id);
  }
  Result<idlib::DeviceInfo, IdentityError> register_this_device(std::string_view device_name) const override {
    return session_.register_this_device(device_name, idlib::kViewerPlatform, idlib::kViewerRole);
  }
  Result<idlib::SessionConnectInfo, IdentityError> request_session(
      const Uuid& host, std::chrono::milliseconds limit) const override {
    return session_.request_session(host, limit);
  }

  Result<std::optional<idlib::TurnCredentials>, IdentityError> turn_credentials() const override {
    return session_.turn_credentials();
  }

 private:
  idlib::AuthSession session_;
};

}  // namespace

std::shared_ptr<idlib::TokenStorage> remember_reads(std::shared_ptr<idlib::TokenStorage> inner,
                                                    std::shared_ptr<idlib::Clock> clock) {
  return std::make_shared<ReadMemo>(std::move(inner), std::move(clock));
}

std::shared_ptr<IdentitySession> make_real_session(std::string_view base) {
  return wrap_auth_session(
      idlib::AuthSession(base, remember_reads(idlib::app_token_storage(kTokenStorageSuffix))));
}

std::shared_ptr<IdentitySession> wrap_auth_session(idlib::AuthSession session) {
  return std::make_shared<AuthIdentitySession>(std::move(session));
}

}  // namespace lumaphore::engine::api::identity
