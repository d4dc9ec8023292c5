/*
 * Signs a user in through a web page, an identity token or a pairing code, and also links or
 * deletes an account. For the web route, WebSignIn::for_path makes a verifier, puts its hash in
 * the page address and notes the sign-in in a process-wide pending list. complete_web_sign_in
 * later needs the same verifier, removes it from that list and trades the callback's code for
 * tokens. In pairing, one side calls pair_start and then pair_poll, while a signed-in session
 * calls pair_approve with the code.
 */
#include "lumaphore/identity/mac_sign_in.hpp"
#include "lumaphore/base/clear_text_url.hpp"
#include "lumaphore/base/hex.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <deque>
#include <mutex>

#include "lumaphore/identity/auth.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "text.hpp"

namespace lumaphore::identity {

namespace {

// Web sign-ins started and not yet completed, by the SHA-256 of their
// verifier.
class PendingWebSignIns {
 public:
  void add(std::string_view verifier) {
    std::lock_guard lock(mutex_);
    // At the limit the oldest sign-in is forgotten, so abandoned ones cannot pile up; completing
    // that one then fails as not pending.
    if (pending_.size() == kMaxPendingWebSignIns) pending_.pop_front();
    pending_.push_back(sha256(as_bytes(verifier)));
  }
  // Removes the entry of `verifier`; false when there was none.
  bool take(std::string_view verifier) {
    auto digest = sha256(as_bytes(verifier));
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (*it == digest) {
        // Erasing the entry makes each noted sign-in good for one completion.
        pending_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::deque<std::array<uint8_t, 32>> pending_;
};

PendingWebSignIns& pending_web_sign_ins() {
  // One list for the process, made on first use, so for_path and complete_web_sign_in meet without
  // passing an object between them.
  static PendingWebSignIns pending;
  return pending;
}

// The URL parser here follows RFC 3986; browsers' URL parsing first drops
// control characters and spaces around the text and tabs and line breaks
// anywhere in it, then takes a lone "%", spaces, non-ASCII and a few other
// characters and percent-encodes them. Doing the same first gives both the
// same reading of such text.
std::string lenient_uri_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kEncoded = "\"<>`{}|\\^";
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // spaces.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  // From here text views kept, which must not change while the loop below reads it.
  text = kept;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // A percent sign is kept only when two hex digits follow: %41 stays, while 100% becomes 100%25
    // and %zz becomes %25zz.
    bool lone_percent = c == '%' && !(i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0);
    // Works on single bytes, so é, which is C3 A9 in UTF-8, becomes %C3%A9, and an inner space
    // becomes %20.
    if (lone_percent || c <= 0x20 || c >= 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<boost::urls::url, std::string> parse_lenient_url(std::string_view text) {
  const std::string encoded = lenient_uri_text(text);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return Err{parsed.error().message()};
  // The parse result only views encoded, which ends with this function; the url object owns a
  // copy.
  return boost::urls::url(*parsed);
}

// The 32 random bytes that for_path passes give 43 characters.
std::string pkce_verifier(std::span<const uint8_t> random_bytes) { return base64url_nopad(random_bytes); }

// Hashes the verifier's text, not the random bytes behind it, as the PKCE S256 method does; the
// 32-byte digest again gives 43 characters.
std::string pkce_challenge(std::string_view verifier) { return base64url_nopad(sha256(as_bytes(verifier))); }

// Form encoding, where a space becomes a plus sign and a real plus is escaped: "a b+c&d" becomes
// "a+b%2Bc%26d".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      // The decoded byte is appended directly and not looked at again, so %2B yields a plus sign
      // and not a space.
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is repaired only after all bytes are joined, since one character can span several
  // escapes, as in %C3%A9.
  return detail::utf8_lossy(bytes);
}

// Splits at & and = before decoding, so an escaped %26 or %3D stays part of a value. The first
// match wins: in "a=1&code=x%26y&code=z", code gives "x&y". A name without an equals sign gives an
// empty text, and an absent one gives nullopt.
std::optional<std::string> callback_param(const boost::urls::url_view& url, std::string_view name) {
  std::string_view query = url.has_query() ? std::string_view(url.encoded_query()) : std::string_view();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key = form_urldecode(piece.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : form_urldecode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

Result<WebSignIn, IdentityError> WebSignIn::for_path(std::string_view base, std::string_view redirect,
                                                     std::string_view path) {
  std::array<uint8_t, 32> random{};
  secure_random(random);
  WebSignIn out;
  out.verifier = pkce_verifier(random);
  // The verifier now carries the same secret as text, so the raw bytes are no longer needed.
  secure_wipe(random.data(), random.size());
  const std::string challenge = pkce_challenge(out.verifier);

  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto parsed = parse_lenient_url(std::string(base) + std::string(path));
  if (!parsed.ok()) return Err{IdentityError::sign_in("coordinator URL: " + parsed.error())};
  boost::urls::url url = std::move(parsed).value();
  // Only the hash travels in the address; the verifier stays with the caller until the exchange.
  std::string pairs = "redirect_uri=" + form_urlencode(redirect) + "&code_challenge=" + form_urlencode(challenge);
  std::string existing = url.has_query() ? std::string(url.encoded_query()) : std::string();
  // A query already present is kept in front: "x=1" becomes
  // "x=1&redirect_uri=...&code_challenge=...".
  url.set_encoded_query(existing.empty() ? pairs : existing + "&" + pairs);
  out.url = std::string(url.buffer());
  // The sign-in page is where the user's account credentials are typed: plain
  // http only to a loopback host, as for every other coordinator address.
  if (auto allowed = check_coordinator_url(out.url); !allowed.ok()) {
    return Err{IdentityError::sign_in("coordinator URL: " + allowed.error())};
  }
  // Noted last, so that a refused address neither takes a slot nor pushes out an older sign-in.
  pending_web_sign_ins().add(out.verifier);
  return out;
}

Result<WebSignIn, IdentityError> WebSignIn::new_apple(std::string_view base, std::string_view redirect) {
  return for_path(base, redirect, kAppleWebStartPath);
}

Result<WebSignIn, IdentityError> WebSignIn::new_google(std::string_view base, std::string_view redirect) {
  return for_path(base, redirect, kGoogleWebStartPath);
}

Result<void, IdentityError> AuthSession::complete_web_sign_in(std::string_view callback_url, std::string_view verifier,
                                                              std::string_view exchange_path) const {
  auto parsed = parse_lenient_url(callback_url);
  if (!parsed.ok()) return Err{IdentityError::sign_in("callback: " + parsed.error())};
  const boost::urls::url& url = parsed.value();
  // Schemes are case-insensitive; a browser reads them in lower case.
  if (!boost::urls::grammar::ci_is_equal(url.scheme(), kCallbackScheme)) {
    return Err{IdentityError::sign_in("callback: not a " + std::string(kCallbackScheme) + " URL")};
  }
  // From here the sign-in is used up, whatever follows: a cancel, an error, a missing code or a
  // failed exchange needs a new start. The scheme is checked first so that an unrelated URL does
  // not consume it.
  if (!pending_web_sign_ins().take(verifier)) return Err{IdentityError::sign_in("no sign-in pending")};
  // An error wins over a code when the callback carries both.
  if (auto error = callback_param(url, "error")) {
    if (*error == "cancelled") return Err{IdentityError::sign_in_cancelled()};
    return Err{IdentityError::sign_in(*error)};
  }
  auto code = callback_param(url, "code");
  if (!code) return Err{IdentityError::sign_in("no code in callback")};
  nlohmann::json body = {{"code", *code}, {"code_verifier", std::string(verifier)}};
  LUMAPHORE_TRY_VOID(token_request(exchange_path, body));
  return {};
}

Result<void, IdentityError> AuthSession::login_with_apple_web(std::string_view callback_url,
                                                              std::string_view verifier) const {
  return complete_web_sign_in(callback_url, verifier, kAppleWebExchangePath);
}

Result<void, IdentityError> AuthSession::login_with_google_web(std::string_view callback_url,
                                                               std::string_view verifier) const {
  return complete_web_sign_in(callback_url, verifier, kGoogleWebExchangePath);
}

// --- Pairing -----------------------------------------------------------------------------

Result<PairTicket, JsonError> decode_pair_ticket(const nlohmann::json& value) {
  LUMAPHORE_TRY(Record r, Record::read(value, {"pair_id", "code", "expires_in"}, /*allow_array=*/true));
  PairTicket t;
  LUMAPHORE_TRY(t.pair_id, r.string("pair_id"));
  LUMAPHORE_TRY(t.code, r.string("code"));
  LUMAPHORE_TRY(t.expires_in, r.u64("expires_in"));
  return t;
}

Result<PairApproved, JsonError> decode_pair_approved(const nlohmann::json& value) {
  LUMAPHORE_TRY(Record r, Record::read(value, {"device_name"}, /*allow_array=*/true));
  PairApproved a;
  LUMAPHORE_TRY(a.device_name, r.string("device_name"));
  return a;
}

// A 404 while polling is worded as an expired pairing; other errors keep their general text.
std::string pair_poll_error_text(const IdentityError& error) {
  if (error.kind == IdentityError::Kind::Api && error.status == 404) return "expired";
  return error.to_string();
}

std::string pair_approve_error_text(const IdentityError& error) {
  if (error.kind == IdentityError::Kind::Api && error.status == 404) return "code not found or expired";
  if (error.kind == IdentityError::Kind::Api && error.status == 429) return "too many attempts, wait a minute";
  return error.to_string();
}

Result<PairTicket, IdentityError> AuthSession::pair_start(std::string_view device_name) const {
  nlohmann::json body = {{"device_name", std::string(device_name)}};
  // Sent through client_ and not send_authorized, so the device asking to be paired need not be
  // signed in.
  LUMAPHORE_TRY(HttpReply reply, client_.send(HttpMethod::Post, "/auth/pair/start", std::nullopt, &body));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto ticket = decode_pair_ticket(json);
  if (!ticket.ok()) return Err{decode_error(ticket.error().message)};
  return std::move(ticket).value();
}

Result<bool, IdentityError> AuthSession::pair_poll(std::string_view pair_id) const {
  nlohmann::json body = {{"pair_id", std::string(pair_id)}};
  LUMAPHORE_TRY(HttpReply reply, client_.send(HttpMethod::Post, "/auth/pair/poll", std::nullopt, &body));
  // Must come before accept_tokens: 202 means the pairing is still waiting, with no tokens to
  // take. False tells the caller to poll again, and true means the tokens were accepted.
  if (reply.status == 202) return false;
  LUMAPHORE_TRY_VOID(accept_tokens(reply));
  return true;
}

Result<PairApproved, IdentityError> AuthSession::pair_approve(std::string_view code) const {
  nlohmann::json body = {{"code", std::string(code)}};
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Post, "/auth/pair/approve", &body));
  LUMAPHORE_TRY(nlohmann::json json, expect_json(reply));
  auto approved = decode_pair_approved(json);
  if (!approved.ok()) return Err{decode_error(approved.error().message)};
  return std::move(approved).value();
}

// --- Identity-token sign-in and the account ----------------------------------------------------

AppleNonce AppleNonce::generate() {
  std::array<uint8_t, 32> random{};
  secure_random(random);
  AppleNonce nonce;
  nonce.raw = hex_lower(random);
  // The hash covers the 64 hex characters of raw, not the 32 random bytes, so a check against it
  // must hash the text.
  nonce.hashed = hex_lower(sha256(as_bytes(nonce.raw)));
  return nonce;
}

std::optional<Reauthentication> Reauthentication::from(const std::optional<std::string>& identity_token,
                                                       const std::optional<std::string>& raw_nonce,
                                                       const std::optional<std::string>& authorization_code) {
  // All three parts or nothing: with one absent the result is empty, and delete_account given that
  // result sends an empty object.
  if (!identity_token || !raw_nonce || !authorization_code) return std::nullopt;
  return Reauthentication{*identity_token, *raw_nonce, *authorization_code};
}

namespace {
// An absent value becomes JSON null, so the nonce member is still sent.
nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
}  // namespace

Result<void, IdentityError> AuthSession::login_with_apple(std::string_view identity_token,
                                                          std::string_view nonce) const {
  nlohmann::json body = {{"identity_token", std::string(identity_token)}, {"nonce", std::string(nonce)}};
  LUMAPHORE_TRY_VOID(token_request("/auth/apple", body));
  return {};
}

Result<void, IdentityError> AuthSession::login_with_google(std::string_view id_token,
                                                           const std::optional<std::string>& nonce) const {
  nlohmann::json body = {{"id_token", std::string(id_token)}, {"nonce", optional_text(nonce)}};
  LUMAPHORE_TRY_VOID(token_request("/auth/google", body));
  return {};
}

Result<void, IdentityError> AuthSession::link_google_account(std::string_view id_token,
                                                             const std::optional<std::string>& nonce) const {
  nlohmann::json body = {{"id_token", std::string(id_token)}, {"nonce", optional_text(nonce)}};
  // Goes out under the session already signed in, and the reply is checked only for success; no
  // new tokens are taken from it here.
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Post, "/auth/link/google", &body));
  return expect_success(reply);
}

Result<void, IdentityError> AuthSession::delete_account(const std::optional<Reauthentication>& reauth) const {
  // A default json value is null, so the object is made explicitly; without reauthentication the
  // body is {}.
  nlohmann::json body = nlohmann::json::object();
  if (reauth) {
    body = {{"authorization_code", reauth->authorization_code},
            {"identity_token", reauth->identity_token},
            {"nonce", reauth->raw_nonce}};
  }
  LUMAPHORE_TRY(HttpReply reply, send_authorized(HttpMethod::Post, "/account/delete", &body));
  LUMAPHORE_TRY_VOID(expect_success(reply));
  // Stored values are cleared only after the service has reported success. On an earlier failure
  // this step is not reached, so the call can be repeated.
  return storage_->clear_all();
}

}  // namespace lumaphore::identity
