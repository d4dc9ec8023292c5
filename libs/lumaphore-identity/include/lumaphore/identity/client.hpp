#pragma once

// The coordinator client: the coordinator base URL plus the one HTTP client of
// the identity library, shared by every copy.
//
// The HTTP client speaks http and https only, follows no redirect, always
// verifies certificates and host names, bounds connecting and the whole
// request by time, and reads at most kMaxReplyBodyBytes of a reply body.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/base/result.hpp"
#include "lumaphore/identity/error.hpp"

namespace lumaphore::identity {

// Reply bodies longer than this are not read.
inline constexpr size_t kMaxReplyBodyBytes = 1 << 20;

struct HttpSettings {
  std::string user_agent = "lumaphore-identity/0.1";
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
  // PEM file of the certificate authorities to trust instead of the
  // system's (tests only).
  std::string ca_file;
};

enum class HttpMethod { Get, Post, Delete };

struct HttpReply {
  uint16_t status = 0;
  std::string body;
  // False when the body could not be read completely (time-out, closed
  // connection, over the size bound); `body_error` then says why.
  bool body_complete = true;
  std::string body_error;

  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient;

class CoordinatorClient {
 public:
  // The base loses every trailing "/".
  explicit CoordinatorClient(std::string_view base, HttpSettings settings = {});

  const std::string& base() const { return *base_; }
  // "https://" becomes "wss://", then "http://" becomes "ws://"; `path` is
  // appended as given.
  std::string ws_url(std::string_view path) const;

  // Sends one request to base + path. A plain http:// base is refused
  // (IdentityError::Http, nothing sent) unless its host is loopback. `bearer` adds "Authorization: Bearer
  // <token>"; `body` is written compactly with sorted keys as
  // application/json. Failure to complete the request: IdentityError::Http;
  // a body the JSON writer refuses: IdentityError::Json.
  Result<HttpReply, IdentityError> send(HttpMethod method, std::string_view path,
                                        const std::optional<std::string>& bearer,
                                        const nlohmann::json* body = nullptr) const;

 private:
  std::shared_ptr<const std::string> base_;
  std::shared_ptr<HttpClient> http_;
  // Why the base is refused (plain http to a host that is not loopback).
  std::shared_ptr<const std::string> refusal_;
};

// --- Reply conventions ----------------------------------------------------------

// A non-2xx reply as IdentityError::Api {status, body text or empty}.
IdentityError api_error(const HttpReply& reply);

// A 2xx reply's body as strict JSON; a non-2xx reply as api_error; a body that
// could not be read or decoded as IdentityError::Http.
Result<nlohmann::json, IdentityError> expect_json(const HttpReply& reply);

// A 2xx reply (the body is not looked at), else api_error.
Result<void, IdentityError> expect_success(const HttpReply& reply);

// A decoding failure of a 2xx body, as IdentityError::Http.
IdentityError decode_error(std::string_view what);

// --- Ending every request (the process quits) -----------------------------------------

// The IdentityError::Http message of a request ended or refused by abort_requests.
inline constexpr std::string_view kRequestsAborted = "request aborted: the application is quitting";

// Ends every request of every coordinator client now under way (within
// about a second: libcurl looks at its progress callback at least that
// often, also while it waits for an answer) and refuses every later one at
// once, all with IdentityError::Http kRequestsAborted. For a process that
// quits: nothing is left waiting for the coordinator. Any thread may call.
void abort_requests() noexcept;
bool requests_aborted() noexcept;

namespace detail {
// Tests: requests go out again.
void resume_requests() noexcept;
}  // namespace detail

}  // namespace lumaphore::identity
