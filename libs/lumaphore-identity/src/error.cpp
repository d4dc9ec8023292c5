/*
 * Turns an identity error into one line of text by its kind. Cancelled and not-logged-in errors
 * have fixed texts, API errors add the status, and the others put a prefix before the message.
 */
#include "lumaphore/identity/error.hpp"

namespace lumaphore::identity {

std::string IdentityError::to_string() const {
  switch (kind) {
    case Kind::Http: return fmt::format("HTTP error: {}", message);
    case Kind::Api: return fmt::format("API error ({}): {}", status, message);
    case Kind::NotLoggedIn: return "not logged in";
    case Kind::Storage: return fmt::format("token storage error: {}", message);
    case Kind::InvalidResponse: return fmt::format("invalid response: {}", message);
    case Kind::SessionRequest: return fmt::format("session request failed: {}", message);
    case Kind::WebSocket: return fmt::format("WebSocket error: {}", message);
    case Kind::SignInCancelled: return "sign-in cancelled";
    case Kind::SignIn: return fmt::format("sign-in failed: {}", message);
    case Kind::Json: return fmt::format("JSON error: {}", message);
  }
  // Reached when kind is none of the values listed above.
  return "unknown identity error";
}

}  // namespace lumaphore::identity
