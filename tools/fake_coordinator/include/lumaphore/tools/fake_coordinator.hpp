#pragma once

// A fake coordinator for tests: the account API on 127.0.0.1 (ephemeral port
// unless one is asked for), plain HTTP or TLS with a certificate authority
// made at start-up. It keeps accounts, tokens, devices, connect requests and
// pairing tickets in memory, records every request, and can be told to fail
// the next requests of a route in scripted ways.
//
// Routes are (method, path) pairs; a route may be replaced by a test's own
// handler. The server is structured around one connection loop per client so
// an upgrade to a WebSocket route can be added beside the HTTP routes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::tools {

struct FakeRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The token of "Authorization: Bearer <token>", if any.
  std::optional<std::string> bearer() const;
  // The body as JSON (null when it is not JSON).
  nlohmann::json json() const;
};

struct FakeReply {
  uint16_t status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply json(uint16_t status, const nlohmann::json& body) {
    return FakeReply{status, body.dump(), "application/json", {}};
  }
  static FakeReply text(uint16_t status, std::string body) {
    return FakeReply{status, std::move(body), "text/plain", {}};
  }
};

struct Fault {
  enum class Kind {
    Reply,           // answer with `status` and `body` (after `delay`)
    Hang,            // read the request and never answer
    IncompleteBody,  // send headers and part of a body, then stall
    BadJson,         // 200 with a body that is not JSON
    Redirect,        // `status` (3xx) with Location `location`
  };
  Kind kind = Kind::Reply;
  uint16_t status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string location;

  static Fault reply(uint16_t status, std::string body,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return Fault{Kind::Reply, status, std::move(body), delay, {}};
  }
  static Fault hang() { return Fault{Kind::Hang, 0, {}, {}, {}}; }
  static Fault incomplete_body(uint16_t status = 200) {
    return Fault{Kind::IncompleteBody, status, "{\"access_token\":", {}, {}};
  }
  static Fault bad_json() { return Fault{Kind::BadJson, 200, "{not json", {}, {}}; }
  static Fault redirect(std::string location, uint16_t status = 302) {
    return Fault{Kind::Redirect, status, {}, {}, std::move(location)};
  }
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeCoordinator {
 public:
  struct Options {
    bool tls = false;
    uint16_t port = 0;  // 0: an ephemeral port
  };

  FakeCoordinator();
  explicit FakeCoordinator(Options options);
  ~FakeCoordinator();
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  uint16_t port() const;
  // TLS mode: a PEM file of the fake's certificate authority.
  std::string ca_file() const;

  // --- Development mode ----------------------------------------------------------
  // Every later sign-in (e-mail, identity token, web, pairing) is this one account.
  void set_single_account(std::string email);
  // A pairing ticket of the single account approves itself this long after
  // it was started, as if a signed-in device had entered its code.
  void set_pairing_approval(std::chrono::milliseconds after);

  // --- Scripting ---------------------------------------------------------------
  // The next `times` requests to (method, path) meet `fault` instead of the route.
  void fail_next(const std::string& method, const std::string& path, Fault fault, int times = 1);
  // Replaces the route (method, path) with `handler`; a path ending in "*"
  // matches every path with that prefix.
  void set_handler(const std::string& method, const std::string& path, FakeHandler handler);

  // --- Record --------------------------------------------------------------------
  std::vector<FakeRequest> requests() const;
  size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // --- Accounts and tokens -------------------------------------------------------
  // The fake's clock (UNIX seconds) for the tokens it issues; the system clock
  // unless set.
  void set_now(int64_t unix_seconds);
  // Lifetime of issued access tokens (default 3600 s).
  void set_access_ttl(int64_t seconds);
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };
  // Signs an account in as "/auth/login" would and gives its tokens.
  Tokens sign_in(const std::string& email);
  // A JWT-shaped token with the given expiry (unsigned; the fake accepts
  // what it issued).
  static std::string make_jwt(int64_t exp, const std::string& subject = "user");
  // Makes a refresh token unknown (as after rotation elsewhere).
  void revoke_refresh_token(const std::string& refresh_token);
  // Makes an access token unknown.
  void revoke_access_token(const std::string& access_token);

  // --- Devices --------------------------------------------------------------------
  // Devices of every account as the coordinator would list them.
  std::vector<nlohmann::json> devices() const;
  // Removes a device as if it was revoked from another device.
  void remove_device(const std::string& device_id);
  // Adds a device record (an object of the listed fields) to an account.
  void add_device(const std::string& email, nlohmann::json record);
  // True when `signature_base64` is an ed25519 signature of `message` by the
  // public key that device `device_id` registered with.
  bool verify_device_signature(const std::string& device_id, const std::string& message,
                               const std::string& signature_base64) const;

  // --- Connect requests ------------------------------------------------------------
  // How the next connect requests go: the status of the create reply, then one
  // reply body per poll (the last one repeats). A poll body without
  // "to_device_id" gets the asked host's id.
  struct SessionPlan {
    std::string create_status = "pending";
    std::vector<nlohmann::json> polls;
  };
  void set_session_plan(SessionPlan plan);
  // Answers connect requests in place of the plan: called once per request,
  // on the server's thread, with (from_device_id, to_device_id); a body
  // given back is what every poll of that request reads (a missing
  // "to_device_id" is filled in), none leaves the request to the plan.
  using SessionGrants =
      std::function<std::optional<nlohmann::json>(const std::string& from_device_id, const std::string& to_device_id)>;
  void set_session_grants(SessionGrants grants);

  // --- Relay credentials ------------------------------------------------------------
  // The body of GET /turn/credentials; none gives 404.
  void set_turn_credentials(std::optional<nlohmann::json> body);

  // --- Sign-in ------------------------------------------------------------------------
  // Plays the browser of a web sign-in: opens `start_url` (a start URL of
  // this fake), signs in as `email` and gives the URL the sign-in would
  // redirect to ("<redirect_uri>?code=..."), or the error text.
  std::string browse(const std::string& start_url, const std::string& email = "web-user@example.com");
  // Every pairing ticket lapses.
  void expire_pairings();
  // Accounts deleted through "/account/delete".
  std::vector<std::string> deleted_accounts() const;

  // --- Keeping state across restarts ---------------------------------------------------
  // What a coordinator keeps when it restarts, as one JSON object: the tokens
  // it issued (access tokens until they expire), every account's devices and
  // the count its tokens and codes are numbered by. Holds secrets: never log it.
  nlohmann::json saved_state() const;
  // Takes tokens, devices and count from `saved` (as saved_state gave them),
  // in place of its own. When `saved` is not such a state nothing changes and
  // the error names the first field in the way (never a value).
  Result<void, std::string> restore_state(const nlohmann::json& saved);
  // Called with saved_state() after each request that changed it, before
  // that request is answered: on the server's thread, under the fake's lock
  // (it must not call the fake). Until one is set, nothing is called.
  void on_state_change(std::function<void(const nlohmann::json&)> changed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaphore::tools
