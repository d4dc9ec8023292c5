#pragma once

// The identity client's error. Its display texts reach the user as they are.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace lumaphore::identity {

struct IdentityError {
  enum class Kind : uint8_t {
    Http = 0,             // transport failure, time-out, unusable URL, undecodable 2xx body
    Api = 1,              // a non-2xx reply: status and body text
    NotLoggedIn = 2,      // no refresh token stored
    Storage = 3,          // token storage failure
    InvalidResponse = 4,  // stored or received data that does not make sense
    SessionRequest = 5,   // a connect request that did not end in a grant
    WebSocket = 6,        // kept for completeness; nothing raises it
    SignInCancelled = 7,  // the user cancelled a sign-in
    SignIn = 8,           // a sign-in that failed before reaching the coordinator
    Json = 9,             // the JSON writer or reader failed
  };

  Kind kind = Kind::Http;
  uint16_t status = 0;  // Api only
  std::string message;  // payload text of the variants that carry one

  static IdentityError http(std::string m) { return {Kind::Http, 0, std::move(m)}; }
  static IdentityError api(uint16_t s, std::string m) { return {Kind::Api, s, std::move(m)}; }
  static IdentityError not_logged_in() { return {Kind::NotLoggedIn, 0, {}}; }
  static IdentityError storage(std::string m) { return {Kind::Storage, 0, std::move(m)}; }
  static IdentityError invalid_response(std::string m) {
    return {Kind::InvalidResponse, 0, std::move(m)};
  }
  static IdentityError session_request(std::string m) {
    return {Kind::SessionRequest, 0, std::move(m)};
  }
  static IdentityError websocket(std::string m) { return {Kind::WebSocket, 0, std::move(m)}; }
  static IdentityError sign_in_cancelled() { return {Kind::SignInCancelled, 0, {}}; }
  static IdentityError sign_in(std::string m) { return {Kind::SignIn, 0, std::move(m)}; }
  static IdentityError json(std::string m) { return {Kind::Json, 0, std::move(m)}; }

  // The display text.
  std::string to_string() const;

  bool operator==(const IdentityError&) const = default;
};

}  // namespace lumaphore::identity

template <>
struct fmt::formatter<lumaphore::identity::IdentityError> : fmt::formatter<std::string> {
  auto format(const lumaphore::identity::IdentityError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
