/*
 * Sends the identity client's HTTP requests through libcurl and turns the replies into JSON or
 * errors. CoordinatorClient checks the base URL once, builds the full URL and body text, and
 * passes them to HttpClient, which makes a new easy handle for each transfer but shares
 * connections, DNS results and TLS sessions between them. A reply whose status arrived is returned
 * even if its body broke off; expect_json and expect_success then decide what that means. One
 * process-wide flag stops running transfers and refuses new ones until it is reset.
 */
#include "lumaphore/identity/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "lumaphore/base/clear_text_url.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/json_record.hpp"
#include "text.hpp"

namespace lumaphore::identity {

namespace {
// Read by the progress callback of running transfers and once more before a transfer starts. It
// stays set until resume_requests() clears it.
std::atomic<bool> g_requests_aborted{false};
}  // namespace

void abort_requests() noexcept { g_requests_aborted.store(true); }
bool requests_aborted() noexcept { return g_requests_aborted.load(); }
void detail::resume_requests() noexcept { g_requests_aborted.store(false); }

// One libcurl configuration with a connection cache shared by every thread.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
    // The global set-up of libcurl must happen once per process and before any handle is created,
    // however many clients there are.
    static std::once_flag global;
    std::call_once(global, [] {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
    });
    share_ = curl_share_init();
    if (share_ == nullptr) std::abort();
    // Without its locks the shared cache would be used from several threads
    // unguarded: the process cannot go on.
    if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      std::abort();
    }
  }
  // The cleanup may call the lock callbacks. They still work here, because locks_ is destroyed
  // only after this body has run.
  ~HttpClient() { curl_share_cleanup(share_); }
  // The share handle stores `this` for its lock callbacks and has one owner, so a copy would leave
  // both pointing at the wrong object.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpReply, IdentityError> send(HttpMethod method, const std::string& url,
                                        const std::optional<std::string>& bearer,
                                        const std::string* body) const;

 private:
  struct Transfer {
    std::string body;
    bool too_large = false;
  };

  // Runs once per received piece. The limit is tested before the append, so the body never grows
  // past it; a body of exactly kMaxReplyBodyBytes is still accepted. Returning fewer bytes than
  // were given makes libcurl fail the transfer, and too_large tells send() the reason.
  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (transfer->body.size() + n > kMaxReplyBodyBytes) {
      transfer->too_large = true;
      return 0;  // aborts the transfer
    }
    transfer->body.append(data, n);
    return n;
  }
  // Non-zero ends the transfer (CURLE_ABORTED_BY_CALLBACK).
  static int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return requests_aborted() ? 1 : 0;
  }
  // One mutex for each kind of shared data, so a DNS lookup does not block the connection cache.
  // The requested access mode is ignored: shared access locks exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  HttpSettings settings_;
  CURLSH* share_ = nullptr;
  mutable std::array<std::mutex, kLocks> locks_;
};

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The error buffer holds the detailed text, but libcurl does not fill it for every error; the
// general text for the code is used then.
std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

}  // namespace

Result<HttpReply, IdentityError> HttpClient::send(HttpMethod method, const std::string& url,
                                                  const std::optional<std::string>& bearer,
                                                  const std::string* body) const {
  // The URL is parsed here without scheme guessing: handed over as text,
  // libcurl would take "host/path" for "http://host/path" and send the
  // request (and its bearer token) in the clear.
  std::unique_ptr<CURLU, UrlDeleter> parsed_url(curl_url());
  if (!parsed_url) return Err{IdentityError::http("cannot create an HTTP transfer")};
  if (CURLUcode uc = curl_url_set(parsed_url.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return Err{IdentityError::http(fmt::format("unusable URL: {}", curl_url_strerror(uc)))};
  }
  // The easy handle only refers to the parsed URL. Declared after it, the handle is destroyed
  // first, so the URL outlives it.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Err{IdentityError::http("cannot create an HTTP transfer")};
  CURL* c = easy.get();
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Transfer transfer;

  // Every option is checked: a transfer that could not be set up as asked
  // (protocols, certificate checks, limits) is not made.
  CURLcode setup = CURLE_OK;
  // The first failure is kept and the options after it are skipped, so a single check before the
  // transfer covers them all.
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_ERRORBUFFER, errbuf.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Without a CA file the option is left alone and libcurl uses its default certificates.
  if (!settings_.ca_file.empty()) set(CURLOPT_CAINFO, settings_.ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  set(CURLOPT_CURLU, parsed_url.get());
  set(CURLOPT_WRITEFUNCTION, &HttpClient::on_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_XFERINFOFUNCTION, &HttpClient::on_progress);
  set(CURLOPT_NOPROGRESS, 0L);

  curl_slist* raw_headers = nullptr;
  std::string authorization;
  if (bearer) {
    authorization = "Authorization: Bearer " + *bearer;
    raw_headers = curl_slist_append(raw_headers, authorization.c_str());
  }
  if (body != nullptr) raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  // A header name with nothing after the colon removes that header. Otherwise libcurl may announce
  // a larger body with "Expect: 100-continue" and wait for the server before sending it.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // libcurl does not copy the list, so it must live until the transfer has ended.
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
  set(CURLOPT_HTTPHEADER, headers.get());

  switch (method) {
    case HttpMethod::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    // POSTFIELDS keeps only the pointer, so the caller's body must stay alive until the transfer
    // is over. The explicit size lets the body contain zero bytes, and a null body is sent as zero
    // length.
    case HttpMethod::Post:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
      break;
    // POSTFIELDS would turn the request into a POST; the custom request name keeps the verb DELETE
    // with or without a body.
    case HttpMethod::Delete:
      set(CURLOPT_CUSTOMREQUEST, "DELETE");
      if (body != nullptr) {
        set(CURLOPT_POSTFIELDS, body->data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      }
      break;
  }
  if (setup != CURLE_OK) {
    secure_wipe(authorization.data(), authorization.size());
    return Err{IdentityError::http(fmt::format("cannot set up the HTTP transfer: {}", curl_easy_strerror(setup)))};
  }

  // A quit that began before the transfer would otherwise let it connect first.
  CURLcode code = requests_aborted() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(c);
  secure_wipe(authorization.data(), authorization.size());
  if (code == CURLE_ABORTED_BY_CALLBACK) return Err{IdentityError::http(std::string(kRequestsAborted))};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means that no response arrived, which is a plain error. With a status the reply is
  // still worth returning: a 200 whose body exceeds the limit comes back as status 200 with
  // body_complete false and the reason in body_error.
  if (code != CURLE_OK && status == 0) {
    return Err{IdentityError::http(describe(code, errbuf.data()))};
  }
  HttpReply reply;
  reply.status = static_cast<uint16_t>(status);
  reply.body = std::move(transfer.body);
  if (code != CURLE_OK) {
    reply.body_complete = false;
    reply.body_error = transfer.too_large
                           ? fmt::format("reply body exceeds {} bytes", kMaxReplyBodyBytes)
                           : describe(code, errbuf.data());
  }
  return reply;
}

CoordinatorClient::CoordinatorClient(std::string_view base, HttpSettings settings) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::make_shared<const std::string>(base);
  http_ = std::make_shared<HttpClient>(std::move(settings));
  if (auto allowed = check_coordinator_url(base); !allowed.ok()) {
    refusal_ = std::make_shared<const std::string>(std::move(allowed).error());
  }
}

std::string CoordinatorClient::ws_url(std::string_view path) const {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      s.replace(pos, from.size(), to);
      // Continuing behind the inserted text keeps it from being searched again.
      pos += to.size();
    }
    return s;
  };
  std::string url = replace_all(replace_all(*base_, "https://", "wss://"), "http://", "ws://");
  url.append(path);
  return url;
}

Result<HttpReply, IdentityError> CoordinatorClient::send(HttpMethod method, std::string_view path,
                                                         const std::optional<std::string>& bearer,
                                                         const nlohmann::json* body) const {
  // Tokens never travel in the clear: nothing is sent to a refused base.
  if (refusal_) return Err{IdentityError::http(*refusal_)};
  std::string text;
  if (body != nullptr) {
    // dump() throws when a string is not valid UTF-8, which text typed by a user may be. That
    // becomes an error result and nothing is sent.
    try {
      text = body->dump();  // compact; object keys come out in byte order
    } catch (const nlohmann::json::exception& e) {
      return Err{IdentityError::json(e.what())};
    }
  }
  std::string url = *base_;
  url.append(path);
  return http_->send(method, url, bearer, body != nullptr ? &text : nullptr);
}

// A body that broke off is dropped, so the error then carries the status alone.
IdentityError api_error(const HttpReply& reply) {
  return IdentityError::api(reply.status, reply.body_complete ? detail::utf8_lossy(reply.body) : "");
}

IdentityError decode_error(std::string_view what) {
  return IdentityError::http(fmt::format("error decoding response body: {}", what));
}

// The status is tested before the body: a failed request gives the API error even when its body is
// incomplete. Only a successful, complete reply is parsed.
Result<nlohmann::json, IdentityError> expect_json(const HttpReply& reply) {
  if (!reply.success()) return Err{api_error(reply)};
  if (!reply.body_complete) return Err{IdentityError::http(reply.body_error)};
  auto parsed = parse_strict(reply.body);
  if (!parsed.ok()) return Err{decode_error(parsed.error().message)};
  return std::move(parsed).value();
}

// Looks at the status alone, so a successful reply with a broken or non-JSON body passes.
Result<void, IdentityError> expect_success(const HttpReply& reply) {
  if (!reply.success()) return Err{api_error(reply)};
  return {};
}

}  // namespace lumaphore::identity
