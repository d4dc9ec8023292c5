// The account operations on the identity library's AuthSession.

#include "identity/identity_session.hpp"

#include <cstdint>
#include <mutex>
#include <set>

namespace lumaphore::engine::api::identity {

namespace {

// The suffix of the viewer's keychain service ("Lumaphore.client").
constexpr std::string_view kTokenStorageSuffix = "client";

class AbsenceMemo final : public idlib::TokenStorage {
 public:
  explicit AbsenceMemo(std::shared_ptr<idlib::TokenStorage> inner) : inner_(std::move(inner)) {}

  Result<std::optional<std::string>, IdentityError> get(std::string_view key) override {
    std::uint64_t writes_before = 0;
    {
      std::lock_guard lock(mutex_);
      if (absent_.count(key) != 0) return std::optional<std::string>{};
      writes_before = writes_;
    }
    auto value = inner_->get(key);
    if (value.ok() && !value.value()) {
      std::lock_guard lock(mutex_);
      // A write that finished meanwhile knows better than this read.
      if (writes_ == writes_before) absent_.insert(std::string(key));
    }
    return value;
  }
  Result<void, IdentityError> set(std::string_view key, std::string_view value) override {
    auto r = inner_->set(key, value);
    std::lock_guard lock(mutex_);
    ++writes_;
    // Also after a failure: whether the value is there is not known now.
    absent_.erase(std::string(key));
    return r;
  }
  Result<void, IdentityError> remove(std::string_view key) override {
    auto r = inner_->remove(key);
    std::lock_guard lock(mutex_);
    ++writes_;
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
    ++writes_;
    absent_.clear();
    if (r.ok()) {
      for (std::string_view key : idlib::kStoredKeys) absent_.insert(std::string(key));
    }
    return r;
  }

 private:
  std::shared_ptr<idlib::TokenStorage> inner_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> absent_;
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

std::shared_ptr<idlib::TokenStorage> remember_absent_values(std::shared_ptr<idlib::TokenStorage> inner) {
  return std::make_shared<AbsenceMemo>(std::move(inner));
}

std::shared_ptr<IdentitySession> make_real_session(std::string_view base) {
  return wrap_auth_session(
      idlib::AuthSession(base, remember_absent_values(idlib::app_token_storage(kTokenStorageSuffix))));
}

std::shared_ptr<IdentitySession> wrap_auth_session(idlib::AuthSession session) {
  return std::make_shared<AuthIdentitySession>(std::move(session));
}

}  // namespace lumaphore::engine::api::identity
