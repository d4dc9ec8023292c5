// The process's one identity session and the relayed video session's view of
// the account.

#include "identity/shared_session.hpp"

#include <mutex>

#include "core/log.hpp"
#include "lumaphore/base/clear_text_url.hpp"

namespace lumaphore::engine::api::identity {

namespace {

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// `mutex` guards the other three fields; code that reads or changes them holds it.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<IdentitySession> session;
  detail::SessionFactory factory;
  bool warned_other_base = false;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

// Only an absent value selects the default; an empty string is present and is passed on as it is.
std::string base_or_default(const std::optional<std::string>& coordinator_url) {
  return coordinator_url ? *coordinator_url : std::string(kDefaultCoordinatorUrl);
}

std::shared_ptr<IdentitySession> session(const std::optional<std::string>& coordinator_url) {
  const std::string base = base_or_default(coordinator_url);
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.session) {
    // The factory runs with the slot locked, so it must not call session() itself. If it throws or
    // gives null, the slot stays empty and the next call tries again.
    s.session = s.factory ? s.factory(base) : make_real_session(base);
    return s.session;
  }
  // Once the warning is out, later calls skip the comparison too.
  if (!s.warned_other_base) {
    const std::string kept = s.session->coordinator_base();
    if (without_trailing_slashes(base) != without_trailing_slashes(kept)) {
      s.warned_other_base = true;
      log::warn(kLogTarget, "coordinator URL {} ignored: identity calls keep using {} until the process ends",
                without_userinfo(base), without_userinfo(kept));
    }
  }
  return s.session;
}

TokenSource token_source(std::shared_ptr<IdentitySession> session) {
  return [session = std::move(session)]() -> Result<std::string, std::string> {
    auto token = session->access_token();
    if (!token.ok()) return Err{token.error().to_string()};
    return std::move(token).value();
  };
}

Result<RelaySignalingIdentity, std::string> relay_signaling_identity(
    const std::optional<std::string>& coordinator_url, const std::optional<std::string>& peer_device_id) {
  // The peer id is checked before the session is touched, so a bad one neither fills the slot nor
  // costs a token refresh.
  if (!peer_device_id) return Err{std::string("missing peer_device_id for cloud signaling")};
  auto peer = Uuid::parse(*peer_device_id);
  if (!peer.ok()) return Err{peer.error()};

  auto shared = session(coordinator_url);
  // The slot's lock is already released here, so a slow refresh does not hold up other callers of
  // session().
  auto token = shared->access_token();
  if (!token.ok()) return Err{token.error().to_string()};
  auto device = shared->local_device_id();
  if (!device.ok()) return Err{device.error().to_string()};
  if (!device.value()) return Err{std::string("local device not registered")};

  RelaySignalingIdentity out;
  out.coordinator_base = shared->coordinator_base();
  out.access_token = std::move(token).value();
  out.local_device_id = *device.value();
  out.peer_device_id = peer.value();
  out.token_source = token_source(shared);
  // Moved last, because the lines above still read `shared`, which is null afterwards.
  out.session = std::move(shared);
  return out;
}

std::optional<idlib::TurnCredentials> account_relay_credentials(const IdentitySession& session) {
  auto credentials = session.turn_credentials();
  if (!credentials.ok()) {
    log::warn(kVideoLogTarget, "TURN credentials unavailable: {}", credentials.error().to_string());
    return std::nullopt;
  }
  return std::move(credentials).value();
}

namespace detail {

// Callers that still hold the old session keep it alive; only the slot lets go of it.
void reset_shared_session(SessionFactory factory) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.session.reset();
  s.factory = std::move(factory);
  s.warned_other_base = false;
}

}  // namespace detail

}  // namespace lumaphore::engine::api::identity
