#pragma once

// The ways a user signs in besides e-mail: the browser sign-in with a proof
// key (PKCE, S256), the pairing code approved on another device, and an
// identity token from a platform sign-in; plus the nonce such a sign-in needs.
// The AuthSession operations are declared in auth.hpp.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"
#include "lumaphore/identity/error.hpp"
#include "lumaphore/identity/json_record.hpp"

namespace lumaphore::identity {

// --- Web sign-in ---------------------------------------------------------------------

inline constexpr std::string_view kDefaultRedirectUri = "lumaphore-client://auth";
inline constexpr std::string_view kCallbackScheme = "lumaphore-client";
inline constexpr std::string_view kAppleWebStartPath = "/auth/apple/web/start";
inline constexpr std::string_view kAppleWebExchangePath = "/auth/apple/web/exchange";
inline constexpr std::string_view kGoogleWebStartPath = "/auth/google/web/start";
inline constexpr std::string_view kGoogleWebExchangePath = "/auth/google/web/exchange";

// Sign-ins started in this process and not yet completed are remembered (by
// a digest of their verifier, never the verifier) so a callback that nobody
// asked for is refused. At most this many are kept; the oldest goes first.
inline constexpr size_t kMaxPendingWebSignIns = 16;

// A started web sign-in. `verifier` is a secret: never log it.
struct WebSignIn {
  std::string verifier;  // base64url of 32 random bytes, 43 characters
  std::string url;       // the authorization start URL

  static Result<WebSignIn, IdentityError> new_apple(std::string_view base, std::string_view redirect);
  static Result<WebSignIn, IdentityError> new_google(std::string_view base, std::string_view redirect);
  static Result<WebSignIn, IdentityError> for_path(std::string_view base, std::string_view redirect,
                                                   std::string_view path);
};

// The PKCE verifier of `random_bytes`, and the S256 challenge of a verifier.
std::string pkce_verifier(std::span<const uint8_t> random_bytes);
std::string pkce_challenge(std::string_view verifier);

// application/x-www-form-urlencoded (WHATWG): letters, digits and * - . _
// unchanged, space as "+", every other byte as %XX.
std::string form_urlencode(std::string_view text);
// The reverse: "+" is a space, %XX a byte, invalid UTF-8 becomes U+FFFD.
std::string form_urldecode(std::string_view text);

// Parses a URL the way a browser reads it (a lone "%", spaces and non-ASCII
// are taken and percent-encoded). Failure: the parser's description.
Result<boost::urls::url, std::string> parse_lenient_url(std::string_view text);

// The decoded value of the first query parameter of `url` named `name`.
std::optional<std::string> callback_param(const boost::urls::url_view& url, std::string_view name);

// --- Pairing ---------------------------------------------------------------------------

struct PairTicket {
  std::string pair_id;  // a secret of the new device: never log it
  std::string code;
  uint64_t expires_in = 0;
  bool operator==(const PairTicket&) const = default;
};

struct PairApproved {
  std::string device_name;
  bool operator==(const PairApproved&) const = default;
};

Result<PairTicket, JsonError> decode_pair_ticket(const nlohmann::json& value);
Result<PairApproved, JsonError> decode_pair_approved(const nlohmann::json& value);

// The texts the user sees for failed polls and approvals.
std::string pair_poll_error_text(const IdentityError& error);
std::string pair_approve_error_text(const IdentityError& error);

// --- Identity-token sign-in -----------------------------------------------------------------

struct AppleNonce {
  std::string raw;     // 64 lower-case hex digits of 32 random bytes
  std::string hashed;  // lower-case hex SHA-256 of the 64 characters of `raw`
  static AppleNonce generate();
};

// The re-authentication values of an account deletion; sent only when all
// three are given.
struct Reauthentication {
  std::string identity_token;
  std::string raw_nonce;
  std::string authorization_code;

  static std::optional<Reauthentication> from(const std::optional<std::string>& identity_token,
                                              const std::optional<std::string>& raw_nonce,
                                              const std::optional<std::string>& authorization_code);
};

}  // namespace lumaphore::identity
