// The account operations on the identity library's AuthSession.

#include "identity/identity_session.hpp"

namespace lumaphore::engine::api::identity {

namespace {

// The suffix of the viewer's keychain service ("Lumaphore.client").
constexpr std::string_view kTokenStorageSuffix = "client";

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

std::shared_ptr<IdentitySession> make_real_session(std::string_view base) {
  return wrap_auth_session(idlib::AuthSession(base, idlib::app_token_storage(kTokenStorageSuffix)));
}

std::shared_ptr<IdentitySession> wrap_auth_session(idlib::AuthSession session) {
  return std::make_shared<AuthIdentitySession>(std::move(session));
}

}  // namespace lumaphore::engine::api::identity
