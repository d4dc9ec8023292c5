// The identity calls of the engine API: sign-in in its several forms,
// pairing, device registration, the device list, revocation, connect
// requests and the stored account data, each on the shared identity session.
// Errors reach the user interface as the identity error's display text,
// except connect requests, which fail with a SessionConnectFailure.

#include "bridge/api.hpp"
#include "identity/shared_session.hpp"
#include "media/media.hpp"

namespace lumaphore::engine::api {

namespace ident = identity;
namespace idlib = ::lumaphore::identity;

namespace {

DeviceDto to_boundary(const idlib::DeviceDto& d) { return DeviceDto{d.device_id, d.name, d.platform, d.role, d.online}; }

SignalingModeDto to_boundary(idlib::SignalingMode mode) {
  // Any mode other than LanDirect is reported as cloud, including one added to the library later.
  return mode == idlib::SignalingMode::LanDirect ? SignalingModeDto::lanDirect : SignalingModeDto::cloud;
}

ConnectDto to_boundary(const idlib::ConnectDto& c) {
  return ConnectDto{c.control_addr, c.media_addr, to_boundary(c.signaling_mode), c.peer_device_id, c.session_key};
}

SessionConnectFailure to_boundary(idlib::SessionConnectFailure f) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new one. Other and any value outside the list reach the return below.
  switch (f) {
    case idlib::SessionConnectFailure::HostDenied: return SessionConnectFailure::hostDenied;
    case idlib::SessionConnectFailure::HostTimeout: return SessionConnectFailure::hostTimeout;
    case idlib::SessionConnectFailure::HostExpired: return SessionConnectFailure::hostExpired;
    case idlib::SessionConnectFailure::NotRegistered: return SessionConnectFailure::notRegistered;
    case idlib::SessionConnectFailure::Other: break;
  }
  return SessionConnectFailure::other;
}

WebSignInDto to_boundary(idlib::WebSignIn started) {
  return WebSignInDto{std::move(started.url), std::move(started.verifier), std::string(idlib::kCallbackScheme)};
}

// The display text of a failed operation.
Result<void, text> as_text(Result<void, idlib::IdentityError> r) {
  // Only the text crosses the boundary and the error's kind is lost. Calls that must tell a
  // cancelled sign-in apart use web_sign_in_outcome instead.
  if (!r.ok()) return Err{r.error().to_string()};
  return {};
}

// A completed web sign-in: true; a cancelled one: false, not an error.
Result<boolean, text> web_sign_in_outcome(Result<void, idlib::IdentityError> r) {
  if (r.ok()) return true;
  // Has to be tested before the general error return, or a user who backs out of the sign-in would
  // be shown an error text.
  if (r.error().kind == idlib::IdentityError::Kind::SignInCancelled) return false;
  return Err{r.error().to_string()};
}

}  // namespace

// --- Stored account state --------------------------------------------------------

boolean is_logged_in(opt<text> coordinator_url) { return ident::session(coordinator_url)->is_logged_in(); }

opt<text> stored_email(opt<text> coordinator_url) {
  auto email = ident::session(coordinator_url)->stored_email();
  // A failed read and an account without a stored address both come back as nothing; the caller
  // cannot tell them apart.
  if (!email.ok()) return std::nullopt;
  return std::move(email).value();
}

opt<text> local_device_id(opt<text> coordinator_url) {
  auto id = ident::session(coordinator_url)->local_device_id();
  // Two layers are checked in order: whether the read worked, then whether it found an id. Either
  // one missing gives nothing.
  if (!id.ok() || !id.value()) return std::nullopt;
  return id.value()->to_string();
}

void set_app_storage_dir(text dir) { idlib::set_app_storage_dir(std::move(dir)); }

Result<void, text> logout(opt<text> coordinator_url) { return as_text(ident::session(coordinator_url)->logout()); }

Result<void, text> delete_account(opt<text> identity_token, opt<text> raw_nonce, opt<text> authorization_code,
                                  opt<text> coordinator_url) {
  auto shared = ident::session(coordinator_url);
  return as_text(shared->delete_account(idlib::Reauthentication::from(identity_token, raw_nonce, authorization_code)));
}

// --- Sign-in -----------------------------------------------------------------------

AppleNonceDto apple_nonce() {
  auto nonce = idlib::AppleNonce::generate();
  // Both forms come from the same generate() call and belong together; a raw value from one call
  // does not match the hash from another.
  return AppleNonceDto{std::move(nonce.raw), std::move(nonce.hashed)};
}

Result<WebSignInDto, text> web_sign_in_start(opt<text> coordinator_url) {
  // Only the coordinator's address is needed to build the sign-in, so no session is fetched here.
  // The session comes in when login_with_apple_web completes it.
  auto started = idlib::WebSignIn::new_apple(ident::base_or_default(coordinator_url), idlib::kDefaultRedirectUri);
  if (!started.ok()) return Err{started.error().to_string()};
  return to_boundary(std::move(started).value());
}

Result<WebSignInDto, text> google_web_sign_in_start(opt<text> redirect_uri, opt<text> coordinator_url) {
  // The default applies only when the redirect is absent; one that is present but empty is passed
  // on as it is.
  const std::string redirect = redirect_uri ? *redirect_uri : std::string(idlib::kDefaultRedirectUri);
  auto started = idlib::WebSignIn::new_google(ident::base_or_default(coordinator_url), redirect);
  if (!started.ok()) return Err{started.error().to_string()};
  return to_boundary(std::move(started).value());
}

// Second half of web_sign_in_start: code_verifier has to be the verifier that start returned,
// because the proof key of one attempt does not fit the callback of another.
Result<boolean, text> login_with_apple_web(text callback_url, text code_verifier, opt<text> coordinator_url) {
  return web_sign_in_outcome(ident::session(coordinator_url)->login_with_apple_web(callback_url, code_verifier));
}

// Completes google_web_sign_in_start under the same rule: the verifier and the callback must come
// from one attempt.
Result<boolean, text> login_with_google_web(text callback_url, text code_verifier, opt<text> coordinator_url) {
  return web_sign_in_outcome(ident::session(coordinator_url)->login_with_google_web(callback_url, code_verifier));
}

Result<void, text> login(text email, opt<text> coordinator_url) {
  return as_text(ident::session(coordinator_url)->login(email));
}

Result<void, text> login_with_apple(text identity_token, text nonce, opt<text> coordinator_url) {
  return as_text(ident::session(coordinator_url)->login_with_apple(identity_token, nonce));
}

// Unlike in login_with_apple, the nonce may be absent; the session gets the optional unchanged, so
// it can tell absent from empty.
Result<void, text> login_with_google(text id_token, opt<text> nonce, opt<text> coordinator_url) {
  return as_text(ident::session(coordinator_url)->login_with_google(id_token, nonce));
}

Result<void, text> link_google_account(text id_token, opt<text> nonce, opt<text> coordinator_url) {
  return as_text(ident::session(coordinator_url)->link_google_account(id_token, nonce));
}

// --- Pairing -------------------------------------------------------------------------

Result<PairTicketDto, text> pair_start(text device_name, opt<text> coordinator_url) {
  auto ticket = ident::session(coordinator_url)->pair_start(device_name);
  if (!ticket.ok()) return Err{ticket.error().to_string()};
  auto& t = ticket.value();
  // The two values go different ways: pair_id is what pair_poll takes to ask about this pairing,
  // while code is what pair_approve takes on the approving side. The strings are moved out because
  // the ticket ends with this call.
  return PairTicketDto{std::move(t.pair_id), std::move(t.code), t.expires_in};
}

Result<boolean, text> pair_poll(text pair_id, opt<text> coordinator_url) {
  auto done = ident::session(coordinator_url)->pair_poll(pair_id);
  // Pairing errors get their text from a helper for this step instead of to_string(). A false
  // value is not an error: there is no loop here, so the caller decides when to ask again.
  if (!done.ok()) return Err{idlib::pair_poll_error_text(done.error())};
  return done.value();
}

Result<text, text> pair_approve(text code, opt<text> coordinator_url) {
  auto approved = ident::session(coordinator_url)->pair_approve(code);
  if (!approved.ok()) return Err{idlib::pair_approve_error_text(approved.error())};
  // Of the whole approval only the device's name is handed back.
  return std::move(approved.value().device_name);
}

// --- Devices and connect requests --------------------------------------------------------

Result<text, text> register_this_device(text device_name, opt<text> coordinator_url) {
  auto device = ident::session(coordinator_url)->register_this_device(device_name);
  if (!device.ok()) return Err{device.error().to_string()};
  // The caller gets just the id, in the text form that Uuid's to_string() gives.
  return device.value().id.to_string();
}

Result<list<DeviceDto>, text> list_devices(opt<text> coordinator_url) {
  // The device screen fetches the list when it shows it: the user's time to
  // choose a computer is the media stack's time to prepare, in the
  // background, so that neither the connect request nor the session it
  // leads to pays for it.
  media::begin_stack_preparation();
  // Runs after the preparation was asked for, so a failing list request does not hold that back.
  auto devices = ident::session(coordinator_url)->list_devices();
  if (!devices.ok()) return Err{devices.error().to_string()};
  list<DeviceDto> rows;
  rows.reserve(devices.value().size());
  // Each device is converted twice, first to the library's transfer type and then to the
  // boundary's. An account without devices gives an empty list, which is a success.
  for (const auto& device : devices.value()) rows.push_back(to_boundary(idlib::map_device(device)));
  return rows;
}

Result<void, text> revoke_device(text device_id, opt<text> coordinator_url) {
  auto shared = ident::session(coordinator_url);
  auto id = idlib::Uuid::parse(device_id);
  // The parse error is handed on directly, without to_string(), unlike the identity errors
  // elsewhere. A malformed id ends the call here, before any revocation is requested.
  if (!id.ok()) return Err{id.error()};
  return as_text(shared->revoke_device(id.value()));
}

Result<ConnectDto, SessionConnectFailure> request_session_connect(text device_id, opt<text> coordinator_url) {
  auto host = idlib::Uuid::parse(device_id);
  // The parser's reason is dropped, since this call can only answer with a failure kind; a
  // malformed id therefore looks the same as an unclassified failure. Returning here also means
  // that no session is fetched for it.
  if (!host.ok()) return Err{SessionConnectFailure::other};
  auto shared = ident::session(coordinator_url);
  // Never waits for the media stack's preparation: a session that starts
  // while it still runs waits for it inside the stack (media.hpp).
  auto grant = shared->request_session(host.value(), idlib::kSessionConnectTimeout);
  // The error is classified in two steps: map_session_error picks the library's failure kind, and
  // to_boundary turns that into the boundary's. HostDenied, for example, arrives as hostDenied,
  // while a kind without a case of its own arrives as other.
  if (!grant.ok()) return Err{to_boundary(idlib::map_session_error(grant.error()))};
  return to_boundary(idlib::map_connect(grant.value()));
}

}  // namespace lumaphore::engine::api
