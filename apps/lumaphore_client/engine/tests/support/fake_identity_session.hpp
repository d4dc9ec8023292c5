/*
 * Stands in for the identity service by answering from public fields and keeping a log of the
 * calls. Nearly every operation goes through record(), which logs the call, blocks while the
 * session is held, and then returns a copy of the scripted field; delete_account and
 * request_session do the same steps by hand because they store an argument as well.
 * coordinator_base() neither logs nor blocks. One mutex guards the log and the hold state, and one
 * condition variable serves both the held operations and the test waiting for them.
 */
#pragma once

// A scripted identity session for the engine's unit tests: each operation
// answers what its field holds and records the call ("list_devices",
// "revoke_device <uuid>", ...). Set the fields before the calls start; calls
// may then come from any thread.
//
// Tests of the shared session install it with
//   auto fake = std::make_shared<FakeIdentitySession>("http://a.example");
//   ident::detail::reset_shared_session([fake](std::string_view) { return fake; });

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/identity_session.hpp"

namespace lumaphore::engine::testing {

class FakeIdentitySession final : public api::identity::IdentitySession {
 public:
  using IdentityError = ::lumaphore::identity::IdentityError;
  using Uuid = ::lumaphore::Uuid;
  // Gives each answer field the same result type as its operation, so a test can script an error
  // as well as a value.
  template <class T>
  using R = Result<T, IdentityError>;

  explicit FakeIdentitySession(std::string base = "http://coordinator.test") : base_(std::move(base)) {}

  // --- Scripted answers ------------------------------------------------------
  bool logged_in = false;
  // The default is a success that holds no value, which is different from an error; device_id and
  // turn start the same way.
  R<std::optional<std::string>> email = std::optional<std::string>{};
  R<std::optional<Uuid>> device_id = std::optional<Uuid>{};
  R<std::string> token = std::string("access-token");
  R<void> logout_result = {};
  R<void> delete_result = {};
  // Shared by login, login_with_apple, login_with_google and link_google_account; the two web
  // logins answer web_login_result instead.
  R<void> login_result = {};
  R<void> web_login_result = {};
  R<::lumaphore::identity::PairTicket> ticket = ::lumaphore::identity::PairTicket{"pair-1", "123456", 300};
  // Answers are read, not used up: repeated polls get this same value.
  R<bool> poll_result = false;
  R<::lumaphore::identity::PairApproved> approved = ::lumaphore::identity::PairApproved{"Kitchen Mac"};
  R<std::vector<::lumaphore::identity::DeviceInfo>> devices = std::vector<::lumaphore::identity::DeviceInfo>{};
  R<void> revoke_result = {};
  R<::lumaphore::identity::DeviceInfo> registered = ::lumaphore::identity::DeviceInfo{};
  R<::lumaphore::identity::SessionConnectInfo> grant = ::lumaphore::identity::SessionConnectInfo{};
  R<std::optional<::lumaphore::identity::TurnCredentials>> turn = std::optional<::lumaphore::identity::TurnCredentials>{};

  // --- A coordinator that does not answer --------------------------------------
  // While held, every operation records itself and then blocks until
  // release_calls().
  void hold_calls() {
    // No notification is needed here, since nothing waits for held_ to become true. Operations
    // that have already passed their hold check are not stopped.
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_calls() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // Must be notify_all: several operations may be blocked, and wait_held() sleeps on the same
    // condition variable.
    changed_.notify_all();
  }
  // Blocks until at least `n` operations are held (false after `timeout`).
  bool wait_held(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // Counts the operations blocked at this moment, not those held earlier. With n = 2, the first
    // held operation wakes this wait, which sees 1 and sleeps on; the second makes it return true.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }

  // --- Record ------------------------------------------------------------------
  std::vector<std::string> calls() const {
    // Returns a copy, so the caller can go through it while other threads keep adding calls.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The re-authentication of the last delete_account and the limit of the
  // last request_session.
  std::optional<::lumaphore::identity::Reauthentication> last_reauth() const {
    std::lock_guard lock(mutex_);
    return last_reauth_;
  }
  std::chrono::milliseconds last_limit() const {
    // Zero until the first request_session.
    std::lock_guard lock(mutex_);
    return last_limit_;
  }

  // --- IdentitySession ----------------------------------------------------------
  std::string coordinator_base() const override { return base_; }
  bool is_logged_in() const override { return record("is_logged_in", logged_in); }
  R<std::optional<std::string>> stored_email() const override { return record("stored_email", email); }
  R<std::optional<Uuid>> local_device_id() const override { return record("local_device_id", device_id); }
  R<std::string> access_token() const override { return record("access_token", token); }
  R<void> logout() const override { return record("logout", logout_result); }
  R<void> delete_account(const std::optional<::lumaphore::identity::Reauthentication>& reauth) const override {
    // Does not use record(), which would lock the non-recursive mutex a second time. Storing the
    // argument and the log entry under one lock means that a test which sees "delete_account" in
    // calls() also finds its re-authentication.
    std::unique_lock lock(mutex_);
    last_reauth_ = reauth;
    calls_.push_back("delete_account");
    wait_while_held(lock);
    return delete_result;
  }
  R<void> login(std::string_view email_text) const override {
    return record("login " + std::string(email_text), login_result);
  }
  R<void> login_with_apple(std::string_view identity_token, std::string_view nonce) const override {
    return record("login_with_apple " + std::string(identity_token) + " " + std::string(nonce), login_result);
  }
  R<void> login_with_google(std::string_view id_token, const std::optional<std::string>& nonce) const override {
    // A missing nonce is logged as "-": the token "tok" without a nonce gives "login_with_google
    // tok -".
    return record("login_with_google " + std::string(id_token) + " " + nonce.value_or("-"), login_result);
  }
  R<void> link_google_account(std::string_view id_token, const std::optional<std::string>& nonce) const override {
    return record("link_google_account " + std::string(id_token) + " " + nonce.value_or("-"), login_result);
  }
  R<void> login_with_apple_web(std::string_view callback_url, std::string_view verifier) const override {
    return record("login_with_apple_web " + std::string(callback_url) + " " + std::string(verifier),
                  web_login_result);
  }
  R<void> login_with_google_web(std::string_view callback_url, std::string_view verifier) const override {
    return record("login_with_google_web " + std::string(callback_url) + " " + std::string(verifier),
                  web_login_result);
  }
  R<::lumaphore::identity::PairTicket> pair_start(std::string_view name) const override {
    return record("pair_start " + std::string(name), ticket);
  }
  R<bool> pair_poll(std::string_view pair_id) const override {
    return record("pair_poll " + std::string(pair_id), poll_result);
  }
  R<::lumaphore::identity::PairApproved> pair_approve(std::string_view code) const override {
    return record("pair_approve " + std::string(code), approved);
  }
  R<std::vector<::lumaphore::identity::DeviceInfo>> list_devices() const override {
    return record("list_devices", devices);
  }
  R<void> revoke_device(const Uuid& id) const override {
    return record("revoke_device " + id.to_string(), revoke_result);
  }
  R<::lumaphore::identity::DeviceInfo> register_this_device(std::string_view name) const override {
    return record("register_this_device " + std::string(name), registered);
  }
  R<::lumaphore::identity::SessionConnectInfo> request_session(const Uuid& host,
                                                               std::chrono::milliseconds limit) const override {
    std::unique_lock lock(mutex_);
    // The limit is kept apart from the log entry, which names only the host. It is stored before
    // the hold, so a test can read it while the call is blocked; it does not shorten the hold.
    last_limit_ = limit;
    calls_.push_back("request_session " + host.to_string());
    wait_while_held(lock);
    return grant;
  }
  R<std::optional<::lumaphore::identity::TurnCredentials>> turn_credentials() const override {
    return record("turn_credentials", turn);
  }

 private:
  // Logs before blocking, so calls() already shows an operation that is still held. The answer
  // comes in by reference and is copied only after the hold ends, with the mutex locked again.
  template <class T>
  T record(std::string call, const T& answer) const {
    std::unique_lock lock(mutex_);
    calls_.push_back(std::move(call));
    wait_while_held(lock);
    return answer;
  }
  // The caller must own the lock. Raising waiting_ and notifying wakes wait_held(); the wait then
  // gives up the mutex, so other operations can still log themselves and release_calls() can get
  // in. If the session is held again before this thread wakes, it stays blocked.
  void wait_while_held(std::unique_lock<std::mutex>& lock) const {
    if (!held_) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
  }

  // Not changed after construction, so coordinator_base() reads it without the mutex.
  std::string base_;
  // Guards the private members below it, but not the scripted answers, which tests write without
  // locking. It is mutable, like the state that operations change, because the interface's
  // operations are const.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  mutable int waiting_ = 0;
  mutable std::vector<std::string> calls_;
  mutable std::optional<::lumaphore::identity::Reauthentication> last_reauth_;
  mutable std::chrono::milliseconds last_limit_{0};
};

}  // namespace lumaphore::engine::testing
