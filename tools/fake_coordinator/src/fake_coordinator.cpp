#include "lumaphore/tools/fake_coordinator.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "fake_state.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/tools/test_pki.hpp"

namespace lumaphore::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Requests larger than this are refused by the fake.
constexpr size_t kMaxFakeRequestBytes = 1 << 20;

std::optional<std::string> FakeRequest::bearer() const {
  // serve() stores header names in lower case, so one lookup is enough. The scheme is compared
  // exactly: "bearer x" gives no token.
  auto it = headers.find("authorization");
  if (it == headers.end()) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  if (it->second.rfind(kPrefix, 0) != 0) return std::nullopt;
  return it->second.substr(kPrefix.size());
}

nlohmann::json FakeRequest::json() const {
  // With exceptions off, a parse failure yields a discarded value. It is turned into null so that
  // the routes can reject it with a plain is_object() check.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

// The server's state and its coroutines. ioc is declared before acceptor because acceptor is built
// from it, and reverse destruction closes acceptor while ioc still exists.
struct FakeCoordinator::Impl {
  Options options;
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::filesystem::path ca_path;
  uint16_t port = 0;

  mutable std::mutex mutex;  // guards everything below
  std::vector<FakeRequest> log;
  struct ScriptedFault {
    std::string method, path;
    Fault fault;
    // Requests this entry still has to meet; take_fault counts it down and drops the entry at
    // zero.
    int times;
  };
  std::deque<ScriptedFault> faults;
  std::vector<std::tuple<std::string, std::string, FakeHandler>> overrides;
  FakeState state;
  std::function<void(const nlohmann::json&)> state_changed;
  nlohmann::json last_saved;  // what state_changed was last told

  explicit Impl(Options o) : options(o) {}

  // The caller holds the mutex. The oldest matching entry wins, so faults queued for one route are
  // met in the order they were added. With times = 2 the first request lowers it to 1, the second
  // to 0 and erases the entry, and the third reaches the route. The fault is copied first because
  // erase destroys the entry.
  std::optional<Fault> take_fault(const FakeRequest& r) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != r.method || it->path != r.path) continue;
      Fault f = it->fault;
      if (--it->times <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  FakeHandler* find_override(const FakeRequest& r) {
    for (auto& [method, path, handler] : overrides) {
      if (method != r.method) continue;
      if (path == r.path) return &handler;
      if (!path.empty() && path.back() == '*' && r.path.rfind(path.substr(0, path.size() - 1), 0) == 0) {
        return &handler;
      }
    }
    return nullptr;
  }

  // Answers requests on one connection until the client stops asking for keep-alive. A template,
  // so plain sockets and TLS streams share it. Read and write errors, a closed connection
  // included, are thrown out of the co_await and end the coroutine.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Lives across requests: a read may take in bytes of the next request, which the next pass
    // must find here. The parser is made anew because it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxFakeRequestBytes);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      http::request<http::string_body> req = parser.release();

      FakeRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      size_t q = r.target.find('?');
      // "/a?b=1" gives path "/a" and query "b=1". Without a "?" q is npos and substr takes the
      // whole target.
      r.path = r.target.substr(0, q);
      r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a header is repeated the last value stays.
        r.headers[name] = std::string(field.value());
      }
      r.body = req.body();

      std::optional<Fault> fault;
      FakeReply reply;
      {
        // No co_await may come inside this block, or the lock would be held while the coroutine is
        // suspended and the server thread could block on it in another connection. Fault and reply
        // are copied out for use after it.
        std::lock_guard lock(mutex);
        // Logged before the fault is looked up, so requests that meet a fault are counted too.
        log.push_back(r);
        fault = take_fault(r);
        // A request that meets a fault does not reach the state: a faulted refresh, for example,
        // leaves the refresh token unspent.
        if (!fault) {
          if (FakeHandler* handler = find_override(r)) {
            reply = (*handler)(r);
          } else {
            reply = state.handle(r);
          }
          // Changes are found by comparing whole snapshots, so no route has to report its own.
          // This comes before the reply is written, so a client never holds a new token the
          // callback has not yet been told of.
          if (state_changed) {
            nlohmann::json saved = state.saved();
            if (saved != last_saved) {
              last_saved = saved;
              state_changed(last_saved);
            }
          }
        }
      }
      if (fault) {
        if (fault->delay.count() > 0) {
          // An asynchronous wait: other connections are served meanwhile.
          asio::steady_timer timer(co_await asio::this_coro::executor, fault->delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        switch (fault->kind) {
          // The long timer keeps the socket open, so the client sees silence and not a close. The
          // destructor does not wait for it, as stopping ioc abandons the wait.
          case Fault::Kind::Hang: {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await timer.async_wait(asio::use_awaitable);
            co_return;
          }
          case Fault::Kind::IncompleteBody: {
            // Written by hand because prepare_payload() would state the true length. Here
            // Content-Length promises 1000 bytes more than follow: the 16-byte body of
            // Fault::incomplete_body is announced as 1016.
            std::string head = "HTTP/1.1 " + std::to_string(fault->status) +
                               " Partial\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(fault->body.size() + 1000) + "\r\n\r\n" + fault->body;
            co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await timer.async_wait(asio::use_awaitable);
            co_return;
          }
          case Fault::Kind::BadJson:
            // Labelled as JSON on purpose, so that the client goes on to parse the body and meets
            // the error there.
            reply = FakeReply{fault->status, fault->body, "application/json", {}};
            break;
          case Fault::Kind::Redirect:
            reply = FakeReply{fault->status, "moved", "text/plain", {{"Location", fault->location}}};
            break;
          case Fault::Kind::Reply:
            reply = FakeReply{fault->status, fault->body, "text/plain", {}};
            break;
        }
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "fake-coordinator");
      res.set(http::field::content_type, reply.content_type);
      // Set after the defaults, so a reply's own header replaces one of the same name.
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!req.keep_alive()) co_return;
    }
  }

  // The coroutine owns the socket, so returning or throwing closes it. A failed handshake ends
  // just this connection.
  asio::awaitable<void> connection(tcp::socket socket) {
    if (options.tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(stream);
    } else {
      co_await serve(socket);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Spawned and not awaited, so a hanging client does not hold up the next accept. The handler
      // drops the exception with which a connection ends, such as a client closing its end.
      asio::co_spawn(ioc, connection(std::move(socket)), [](std::exception_ptr) {});
    }
  }
};

FakeCoordinator::FakeCoordinator() : FakeCoordinator(Options{}) {}

// Certificates and the listening socket are set up before the thread starts, so none of this needs
// the lock and failures of the socket calls are thrown to the caller. Once the constructor
// returns, clients can connect at once: the system queues them until accept_loop takes them.
FakeCoordinator::FakeCoordinator(Options options) : impl_(std::make_unique<Impl>(options)) {
  if (options.tls) {
    TestPki pki = make_test_pki();
    impl_->ssl.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    impl_->ssl.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    // mkstemp writes the chosen name over the X's, hence a writable array. If no file can be made,
    // ca_path stays empty and so does ca_file().
    char pattern[] = "/tmp/lumaphore-fake-ca-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, pki.ca_cert_pem.data(), pki.ca_cert_pem.size());
      ::close(fd);
      impl_->ca_path = pattern;
    }
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again soon after an earlier run; it has to be set before bind.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the system picks the port during bind, so the real number is read back from the
  // socket.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before run() starts, because run() returns as soon as it has no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// The join must come before impl_ is destroyed, since the thread works on it. stop() makes run()
// return even with connections open or hanging. The error_code overload keeps a failed removal
// from throwing out of the destructor.
FakeCoordinator::~FakeCoordinator() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->ca_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->ca_path, ec);
  }
}

// Takes no lock, like port() and ca_file(): these values are fixed before the server thread
// starts.
std::string FakeCoordinator::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
uint16_t FakeCoordinator::port() const { return impl_->port; }
std::string FakeCoordinator::ca_file() const { return impl_->ca_path.string(); }

void FakeCoordinator::fail_next(const std::string& method, const std::string& path, Fault fault, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back({method, path, std::move(fault), times});
}

void FakeCoordinator::set_handler(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->overrides.emplace_back(method, path, std::move(handler));
}

std::vector<FakeRequest> FakeCoordinator::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

size_t FakeCoordinator::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  // r.path has no query, so a start URL counts whatever its parameters.
  for (const auto& r : impl_->log) n += (r.method == method && r.path == path) ? 1 : 0;
  return n;
}

void FakeCoordinator::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void FakeCoordinator::set_now(int64_t unix_seconds) {
  std::lock_guard lock(impl_->mutex);
  // Pairing approval is timed by the steady clock and does not follow this.
  impl_->state.fixed_now = unix_seconds;
}

void FakeCoordinator::set_access_ttl(int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.access_ttl = seconds;
}

// The state-change callback is not run here. The next request that meets no fault finds the
// difference from last_saved and reports it.
FakeCoordinator::Tokens FakeCoordinator::sign_in(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  auto [access, refresh] = impl_->state.issue(email);
  return Tokens{access, refresh};
}

std::string FakeCoordinator::make_jwt(int64_t exp, const std::string& subject) {
  // The token is not recorded in access_tokens, so the server does not accept it as a sign-in. The
  // fixed nonce makes equal arguments give equal text.
  return FakeState::jwt(exp, subject, 0);
}

void FakeCoordinator::revoke_refresh_token(const std::string& refresh_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.refresh_tokens.erase(refresh_token);
}

void FakeCoordinator::revoke_access_token(const std::string& access_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.access_tokens.erase(access_token);
}

std::vector<nlohmann::json> FakeCoordinator::devices() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<nlohmann::json> out;
  for (const auto& d : impl_->state.devices) out.push_back(d.record);
  return out;
}

void FakeCoordinator::remove_device(const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->state.devices, [&](const FakeState::Device& d) { return d.record["id"] == device_id; });
}

void FakeCoordinator::add_device(const std::string& email, nlohmann::json record) {
  std::lock_guard lock(impl_->mutex);
  // Stored as given. The record needs an "id", because lookups read it through a const reference,
  // where nlohmann::json requires the key to exist; verify_device_signature also needs a text
  // "public_key".
  impl_->state.devices.push_back({email, std::move(record)});
}

bool FakeCoordinator::verify_device_signature(const std::string& device_id, const std::string& message,
                                              const std::string& signature_base64) const {
  std::lock_guard lock(impl_->mutex);
  for (const auto& d : impl_->state.devices) {
    if (d.record["id"] != device_id) continue;
    using namespace identity;
    auto key = base64_decode(d.record["public_key"].get<std::string>(), Base64Alphabet::Standard,
                             Base64Padding::Required);
    auto sig = base64_decode(signature_base64, Base64Alphabet::Standard, Base64Padding::Required);
    // Malformed base64 in the key or the signature gives false, as an unknown device does; value()
    // is reached only after both ok() checks.
    return key.ok() && sig.ok() && ed25519_verify(key.value(), as_bytes(message), sig.value());
  }
  return false;
}

void FakeCoordinator::set_single_account(std::string email) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.single_account = std::move(email);
}

void FakeCoordinator::set_pairing_approval(std::chrono::milliseconds after) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.pairing_approves_after = after;
}

void FakeCoordinator::set_session_grants(SessionGrants grants) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.session_grants = std::move(grants);
}

void FakeCoordinator::set_session_plan(SessionPlan plan) {
  std::lock_guard lock(impl_->mutex);
  // Polls read the plan afresh, so this also changes open requests that have no grant. Their poll
  // count goes on: one polled twice continues at the third body.
  impl_->state.session_plan = std::move(plan);
}

std::string FakeCoordinator::browse(const std::string& start_url, const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  // Goes straight to the state without HTTP, so nothing is added to the request log.
  return impl_->state.browse(start_url, email);
}

void FakeCoordinator::expire_pairings() {
  std::lock_guard lock(impl_->mutex);
  // Tickets are marked, not erased; pair_poll and pair_approve both pass over marked ones. Tickets
  // started later are not affected.
  for (auto& [id, pairing] : impl_->state.pairings) pairing.expired = true;
}

std::vector<std::string> FakeCoordinator::deleted_accounts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.deleted;
}

void FakeCoordinator::set_turn_credentials(std::optional<nlohmann::json> body) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.turn = std::move(body);
}

nlohmann::json FakeCoordinator::saved_state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.saved();
}

Result<void, std::string> FakeCoordinator::restore_state(const nlohmann::json& saved) {
  std::lock_guard lock(impl_->mutex);
  // Returns the error at once, which leaves last_saved as it was.
  LUMAPHORE_TRY_VOID(impl_->state.restore(saved));
  // The restored state becomes the baseline, so the next request does not report it as a change.
  impl_->last_saved = impl_->state.saved();
  return {};
}

void FakeCoordinator::on_state_change(std::function<void(const nlohmann::json&)> changed) {
  std::lock_guard lock(impl_->mutex);
  impl_->state_changed = std::move(changed);
  // State that exists now is the baseline: the first call comes for a later change.
  impl_->last_saved = impl_->state.saved();
}

}  // namespace lumaphore::tools
