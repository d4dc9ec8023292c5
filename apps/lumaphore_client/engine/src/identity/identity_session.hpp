#pragma once

// The account operations the engine's identity calls and the relayed video
// session need, as a small interface: the real one talks to the coordinator
// through the identity library's AuthSession; tests put a scripted fake in
// its place (tests/support/fake_identity_session.hpp).
//
// Every operation blocks the calling thread until the coordinator (or the
// token storage) answered; all of them may be called from any thread at
// once. Errors are the identity library's IdentityError values, whose
// display texts are what the user interface receives.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/identity/auth.hpp"

namespace lumaphore::engine::api::identity {

namespace idlib = ::lumaphore::identity;

using idlib::IdentityError;
using idlib::Uuid;

class IdentitySession {
 public:
  virtual ~IdentitySession() = default;

  // The coordinator base URL this session talks to (trailing "/" removed).
  virtual std::string coordinator_base() const = 0;

  // --- Stored account state ---------------------------------------------------
  // True when a refresh token is stored; a storage error counts as false.
  virtual bool is_logged_in() const = 0;
  virtual Result<std::optional<std::string>, IdentityError> stored_email() const = 0;
  virtual Result<std::optional<Uuid>, IdentityError> local_device_id() const = 0;
  // A valid access token, refreshed with the coordinator when needed. A
  // secret: never log it.
  virtual Result<std::string, IdentityError> access_token() const = 0;
  virtual Result<void, IdentityError> logout() const = 0;
  virtual Result<void, IdentityError> delete_account(
      const std::optional<idlib::Reauthentication>& reauth) const = 0;

  // --- Sign-in ------------------------------------------------------------------
  virtual Result<void, IdentityError> login(std::string_view email) const = 0;
  virtual Result<void, IdentityError> login_with_apple(std::string_view identity_token,
                                                       std::string_view nonce) const = 0;
  virtual Result<void, IdentityError> login_with_google(std::string_view id_token,
                                                        const std::optional<std::string>& nonce) const = 0;
  virtual Result<void, IdentityError> link_google_account(std::string_view id_token,
                                                          const std::optional<std::string>& nonce) const = 0;
  // A cancelled sign-in fails with IdentityError::Kind::SignInCancelled.
  virtual Result<void, IdentityError> login_with_apple_web(std::string_view callback_url,
                                                           std::string_view code_verifier) const = 0;
  virtual Result<void, IdentityError> login_with_google_web(std::string_view callback_url,
                                                            std::string_view code_verifier) const = 0;

  // --- Pairing --------------------------------------------------------------------
  virtual Result<idlib::PairTicket, IdentityError> pair_start(std::string_view device_name) const = 0;
  virtual Result<bool, IdentityError> pair_poll(std::string_view pair_id) const = 0;
  virtual Result<idlib::PairApproved, IdentityError> pair_approve(std::string_view code) const = 0;

  // --- Devices and connect requests ---------------------------------------------------
  virtual Result<std::vector<idlib::DeviceInfo>, IdentityError> list_devices() const = 0;
  virtual Result<void, IdentityError> revoke_device(const Uuid& device_id) const = 0;
  // Registers this computer as a viewer (or reuses its registration) and
  // gives its device record.
  virtual Result<idlib::DeviceInfo, IdentityError> register_this_device(std::string_view device_name) const = 0;
  // Asks for a session with `host` and waits for the host's answer, polling
  // until `limit` has passed.
  virtual Result<idlib::SessionConnectInfo, IdentityError> request_session(
      const Uuid& host, std::chrono::milliseconds limit) const = 0;

  // --- Relay credentials ---------------------------------------------------------------
  // None when the coordinator has no relay for this account. Secrets.
  virtual Result<std::optional<idlib::TurnCredentials>, IdentityError> turn_credentials() const = 0;
};

// The real session on the identity library: the coordinator client for
// `base` (standard HTTP settings) and the process token storage of the
// viewer, "Lumaphore.client" in the user's secret store, behind
// remember_reads.
std::shared_ptr<IdentitySession> make_real_session(std::string_view base);

// How long a failed read of the stored account is answered with its failure
// before the keychain is asked again: the first back-off, doubled after each
// further failure up to the last.
inline constexpr std::chrono::milliseconds kFirstReadBackOff{5'000};
inline constexpr std::chrono::milliseconds kLastReadBackOff{120'000};

// `inner`, remembering what its reads found: values it found absent, and
// reads that failed. The user interface reads the stored account
// (is_logged_in, stored_email, local_device_id) on its own thread, at every
// device-list refresh and after each sign-in change; the token storage's
// cache keeps only values that exist, so a signed-out account, an
// unregistered device or a locked keyring would otherwise cost a keychain
// round trip each time (for a keychain that does not answer, the bus's whole
// time-out). A failed read is answered with its failure until a write of this
// process (a sign-in, a sign-out, a registration) or until its back-off on
// `clock` has passed. Every write of this process goes through here and
// updates what is remembered; a failed clear forgets all absent values.
std::shared_ptr<idlib::TokenStorage> remember_reads(std::shared_ptr<idlib::TokenStorage> inner,
                                                    std::shared_ptr<idlib::Clock> clock = idlib::system_clock());
// The same over a given library session (tests: other storage, clock or
// HTTP settings).
std::shared_ptr<IdentitySession> wrap_auth_session(idlib::AuthSession session);

}  // namespace lumaphore::engine::api::identity
